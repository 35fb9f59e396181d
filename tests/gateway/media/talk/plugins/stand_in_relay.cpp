// Stands in for RelayTalk in the tests: one process-wide object, sessions by render id, "Login" and
// "Logout" reported from inside login and logout (without a device id, as RelayTalk does), and on
// request a storm of callbacks from its own thread. The test reaches its state through extra exports.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "talk/talk_render.h"

namespace {

// The single ITalkRender that every CreateRelayTalk call returns; mutex guards sessions, calls and
// lastServer, while the sink, the init count and the storm flag are atomics read without it.
class StandIn final : public ITalkRender {
  public:
    int init() override {
        // Counts every init for StandInInitCount; repeated calls are not refused.
        ++inits;
        return 0;
    }
    int setCallBack(ITalkCallBack* s) override {
        // Atomic because storm threads read the sink without taking the mutex.
        sink.store(s);
        return 0;
    }
    int login(const char* renderId, const char* serverAddr) override {
        if (!renderId || !serverAddr) return -1;
        {
            std::lock_guard lock(mutex);
            lastServer = serverAddr;
            // A render id already logged in returns 1 and reports nothing; the callbacks below run
            // after the lock is released, so a callback that calls login or logout does not block
            // on this non-recursive mutex.
            if (!sessions.insert(renderId).second) return 1;
        }
        if (ITalkCallBack* s = sink.load()) {
            s->OnLogOut("stand-in login");
            s->OnMsgCallback(renderId, nullptr, 0, "Login", nullptr);
        }
        return 0;
    }
    int logout(const char* renderId) override {
        if (!renderId) return -1;
        {
            std::lock_guard lock(mutex);
            // Logging out an id with no session returns -1 and sends no "Logout".
            if (sessions.erase(renderId) == 0) return -1;
        }
        if (ITalkCallBack* s = sink.load()) s->OnMsgCallback(renderId, nullptr, 0, "Logout", nullptr);
        return 0;
    }
    int reqTalk(const char* renderId, const char* remoteId, const char* tag) override {
        std::lock_guard lock(mutex);
        // Any tag other than TALK_TAG_ZVOR gives -1, and a render id that has not logged in gives
        // -5, so a talk is recorded only after login.
        if (!renderId || !remoteId || std::strcmp(tag, TALK_TAG_ZVOR) != 0) return -1;
        if (!sessions.count(renderId)) return -5;
        calls.push_back(std::string("reqTalk ") + renderId + " " + remoteId);
        return 0;
    }
    // Each of these only records the call and returns 0.
    int stopTalk(const char* renderId) override { return record("stopTalk", renderId); }
    int acceptTalk(const char* renderId, const char*, const char*) override {
        return record("acceptTalk", renderId);
    }
    int refuseTalk(const char* renderId, const char*, const char*) override {
        return record("refuseTalk", renderId);
    }
    int sendAudio(const char* renderId, int, const char*, int len) override {
        return record("sendAudio", renderId, len);
    }
    int sendVideo(const char* renderId, int, const char*, int len) override {
        return record("sendVideo", renderId, len);
    }
    // Always fails with -1.
    int reserved(const char*, const char*, int, int) override { return -1; }

    // Appends "what id [len]" to calls, with a null id written as "(null)" and the length only
    // when given; e.g. sendAudio("pc-1_proxy", 0, data, 160) records "sendAudio pc-1_proxy 160".
    int record(const char* what, const char* renderId, int len = -1) {
        std::lock_guard lock(mutex);
        std::string line = std::string(what) + " " + (renderId ? renderId : "(null)");
        if (len >= 0) line += " " + std::to_string(len);
        calls.push_back(line);
        return 0;
    }

    void storm(const std::vector<std::string>& ids) {
        // A 12-byte RTP header, first byte 0x80 (version 2), second byte payload type 8 (PCMA),
        // the rest zero.
        const char rtp[12] = {char(0x80), 8};
        while (storming.load()) {
            // Each round calls the given ids plus a fresh copy of the logged-in sessions, taken
            // under the lock so the callbacks run without it.
            std::vector<std::string> targets = ids;
            {
                std::lock_guard lock(mutex);
                targets.insert(targets.end(), sessions.begin(), sessions.end());
            }
            ITalkCallBack* s = sink.load();
            if (!s) continue;
            for (const auto& id : targets) {
                // The device id is the render id cut at "_proxy": "pc-1_proxy" gives "pc-1", and
                // an id without "_proxy" is used whole.
                std::string device = id.substr(0, id.find("_proxy"));
                s->OnMsgCallback(id.c_str(), device.c_str(), 0, "calling", nullptr);
                s->OnMsgCallback(id.c_str(), device.c_str(), 0, "busying", nullptr);
                s->OnDataCallback(id.c_str(), rtp, sizeof rtp, device.c_str(), TALK_DATA_RTP_AUDIO);
                s->OnNotifyCallback(id.c_str(), device.c_str(), 0, "doorOpened");
                s->OnLogOut("storm");
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::atomic<int> inits{0};
    std::atomic<ITalkCallBack*> sink{nullptr};
    std::mutex mutex;
    std::set<std::string> sessions;
    std::vector<std::string> calls;
    std::string lastServer;
    std::atomic<bool> storming{false};
    std::vector<std::thread> threads;
};

StandIn& instance() {
    // Allocated once and never deleted, so it is not destroyed at exit.
    static StandIn* s = new StandIn;
    return *s;
}

}  // namespace

TALK_PLUGIN_EXPORT ITalkRender* CreateRelayTalk() {
    return &instance();
}

TALK_PLUGIN_EXPORT int StandInInitCount() {
    return instance().inits.load();
}

TALK_PLUGIN_EXPORT int StandInHasSession(const char* renderId) {
    std::lock_guard lock(instance().mutex);
    return instance().sessions.count(renderId) ? 1 : 0;
}

// The calls made so far, one a line.
TALK_PLUGIN_EXPORT int StandInCalls(char* out, int size) {
    std::lock_guard lock(instance().mutex);
    std::string all;
    for (auto& c : instance().calls) all += c + "\n";
    // snprintf copies at most size-1 characters and terminates them; the full length is returned,
    // so a 30-character text into size 16 gives 15 characters and 30.
    std::snprintf(out, static_cast<std::size_t>(size), "%s", all.c_str());
    return static_cast<int>(all.size());
}

// Starts (ids: comma-separated render ids to call besides the logged-in sessions, threads > 0) or
// stops (threads 0) the callback storm.
TALK_PLUGIN_EXPORT void StandInStorm(const char* ids, int threads) {
    StandIn& s = instance();
    // Clears the flag, then joins each thread once it sees it at its next loop check.
    if (threads <= 0) {
        s.storming.store(false);
        for (auto& t : s.threads) t.join();
        s.threads.clear();
        return;
    }
    std::vector<std::string> list;
    std::stringstream in(ids ? ids : "");
    // Empty entries are skipped: "a,,b" gives a and b.
    for (std::string id; std::getline(in, id, ',');)
        if (!id.empty()) list.push_back(id);
    s.storming.store(true);
    // Each thread gets its own copy of the list and storms the shared instance.
    for (int i = 0; i < threads; ++i) s.threads.emplace_back([list] { instance().storm(list); });
}

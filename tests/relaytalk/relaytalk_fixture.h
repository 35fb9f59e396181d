/*
 * Sink records every message, log line and media buffer passed to its callbacks under one mutex,
 * and its readers return copies so tests can inspect them while callbacks keep arriving; waitMsg
 * polls those copies until a matching message shows up. RelayTalkTest's SetUp starts the broker
 * with an account per id, writes the settings file, points the process-wide manager at it,
 * installs the sink and then calls init, asserting each step. slotOf and takenSlots read the
 * manager's slots while holding g_slotMutex.
 */
#pragma once
// RelayTalk's sources in the test process, a recording sink, and a real relay (mosquitto) per test
// with an account for every id the tests use; the plug-in's settings file holds their password.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sync/mutex.h"
#include "relay_broker.h"
#include "talk/talk_render.h"
#include "test_util.h"
#include "video_speak_manager.h"

namespace relaytest {

struct Msg {
    std::string local, device, msg;
    long status;
};

class Sink : public ITalkCallBack {
  public:
    long OnDataCallback(const char* local, const char* data, long len, const char* remote,
                        long type) override {
        platform::MutexLock lock(mutex_);
        (type == TALK_DATA_VIDEO ? video_ : pcm_).push_back(std::string(data, static_cast<std::size_t>(len)));
        lastMedia_ = std::string(local) + "<" + remote;
        return 0;
    }
    long OnMsgCallback(const char* local, const char* device, long status, const char* msg,
                       const char*) override {
        platform::MutexLock lock(mutex_);
        // Null strings are stored as "(null)" so waitMsg can still compare them; the fifth
        // argument is not recorded.
        msgs_.push_back({local ? local : "(null)", device ? device : "(null)", msg ? msg : "(null)", status});
        return 0;
    }
    long OnNotifyCallback(const char*, const char*, long, const char*) override { return 0; }
    long OnLogOut(const char* text) override {
        platform::MutexLock lock(mutex_);
        logs_.push_back(text);
        return 0;
    }

    std::vector<Msg> msgs() {
        platform::MutexLock lock(mutex_);
        return msgs_;
    }
    std::vector<std::string> logs() {
        platform::MutexLock lock(mutex_);
        return logs_;
    }
    bool hasLog(const std::string& part) {
        for (auto& l : logs())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // All four fields must match, with status 0 unless given; the polling time limit comes from
    // testutil::waitFor.
    bool waitMsg(const std::string& local, const std::string& device, const std::string& msg,
                 long status = 0) {
        return testutil::waitFor([&] {
            for (auto& m : msgs())
                if (m.local == local && m.device == device && m.msg == msg && m.status == status) return true;
            return false;
        });
    }
    std::size_t videoCount() {
        platform::MutexLock lock(mutex_);
        return video_.size();
    }
    std::vector<std::string> pcm() {
        platform::MutexLock lock(mutex_);
        return pcm_;
    }
    std::vector<std::string> video() {
        platform::MutexLock lock(mutex_);
        return video_;
    }
    std::string lastMedia() {
        platform::MutexLock lock(mutex_);
        return lastMedia_;
    }
    // lastMedia_ keeps its value across clear.
    void clear() {
        platform::MutexLock lock(mutex_);
        msgs_.clear();
        logs_.clear();
        video_.clear();
        pcm_.clear();
    }

  private:
    platform::Mutex mutex_;
    std::vector<Msg> msgs_ GUARDED_BY(mutex_);
    std::vector<std::string> logs_ GUARDED_BY(mutex_);
    std::vector<std::string> video_ GUARDED_BY(mutex_);
    std::vector<std::string> pcm_ GUARDED_BY(mutex_);
    std::string lastMedia_ GUARDED_BY(mutex_);
};

class RelayTalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Eight fixed ids plus r0 to r9, dev0 to dev9 and churn0 to churn9 give 38 accounts.
        std::vector<std::string> ids{"a", "b", "c", "d", "e", "x", "y", "dev01"};
        for (int i = 0; i < 10; ++i)
            for (const char* head : {"r", "dev", "churn"}) ids.push_back(head + std::to_string(i));
        ASSERT_TRUE(broker_.start(dir_.path(), ids));
        fixture::writeRelayTalkSettings(dir_.path());
        mgr().setSettingsFile(dir_.file("RelayTalk.ini"));
        ASSERT_EQ(0, mgr().setCallBack(&sink_));
        ASSERT_EQ(0, mgr().init());
    }

    // A single process-wide manager, so its state carries from one test to the next.
    static relaytalk::VideoSpeakManager& mgr() { return relaytalk::VideoSpeakManager::getInstance(); }
    // The slot a render id holds, or -1.
    static int slotOf(const std::string& id) {
        platform::MutexLock lock(relaytalk::g_slotMutex);
        for (int i = 0; i < relaytalk::kSlots; ++i)
            if (mgr().slot(i)->renderId() == id) return i;
        return -1;
    }
    static int takenSlots() {
        platform::MutexLock lock(relaytalk::g_slotMutex);
        int n = 0;
        // Each slot that is not free counts once, out of kSlots.
        for (int i = 0; i < relaytalk::kSlots; ++i) n += mgr().slot(i)->isFree() ? 0 : 1;
        return n;
    }
    std::string server() const { return broker_.address(); }

    // dir_ is declared before broker_, so it is built first and destroyed last, and the broker
    // started on dir_.path() never outlives its directory.
    testutil::TempDir dir_;
    fixture::RelayBroker broker_;
    // The plug-in keeps its sink for the life of the process, and sessions a test leaves logged in
    // still report to it at the end: never destroyed.
    Sink& sink_ = *new Sink;
};

}  // namespace relaytest

// The message workers and the routing of devices to them, the media reply texts, and the stream rule
// of "linkMode".

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/workers/msg_deal_thread.h"
#include "fixtures/cloud_server.h"
#include "media/session/base_media_talk.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using zvmg::JsonObject;
using zvmg::MsgDealThread;
using zvmg::MsgWorkerPool;

// Builds a startRealPlay request with the device id and a tag in its body; Seen records only the
// tag, so tests put in it whatever they need to match later (a sequence number or a camera name).
std::unique_ptr<JsonObject> message(const std::string& deviceId, const std::string& tag = {}) {
    auto m = std::make_unique<JsonObject>();
    m->setHeadString("cmd", "startRealPlay");
    m->setBodyString("deviceId", deviceId);
    m->setBodyString("tag", tag);
    return m;
}

// What a worker's handler saw, in order.
struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> tags;
    std::vector<std::thread::id> threads;

    // The handler appends the tag and the handling thread's id under one lock, so index k of tags
    // and index k of threads always describe the same message; notify_all wakes every wait()
    // caller to recheck its count.
    MsgDealThread::Handler handler() {
        return [this](std::unique_ptr<JsonObject> m) {
            std::lock_guard lock(mutex);
            tags.push_back(m->getBodyString("tag"));
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
        };
    }
    // Returns true once at least n messages were seen and false when the timeout passes first, so
    // callers ASSERT on it before reading tags.
    bool wait(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return tags.size() >= n; });
    }
};

// Queued messages are handled in push order as they come.
TEST(MsgDealThread, HandlesQueuedMessagesInOrder) {
    Seen seen;
    MsgDealThread w;
    w.setType(zvmg::MSG_TYPE_VIDEO_MONITOR);
    w.setHandler(seen.handler());
    ASSERT_EQ(w.start(), 0);
    EXPECT_EQ(w.start(), 0);  // already running
    for (int i = 0; i < 100; ++i) ASSERT_EQ(w.pushMsg(message("cam", std::to_string(i))), 0);
    ASSERT_TRUE(seen.wait(100, 3s));
    // Reading tags without the lock is fine here: wait() returned after the 100th message and
    // nothing more was pushed, so the handler no longer writes.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen.tags[static_cast<std::size_t>(i)], std::to_string(i));
    // A null message is refused with -1 instead of being queued.
    EXPECT_EQ(w.pushMsg(nullptr), -1);
    EXPECT_EQ(w.stop(), 0);
    EXPECT_EQ(w.stop(), 0);
}

// A worker that is never started still queues up to queueLimit messages; whatever is left in it
// when it is destroyed must be freed without reaching the handler.
TEST(MsgDealThread, StopWithoutStartQueueBoundAndLeftoversDeletedUnhandled) {
    Seen seen;
    MsgDealThread::Options o;
    o.queueLimit = 3;
    {
        MsgDealThread w(o);
        w.setHandler(seen.handler());
        EXPECT_EQ(w.stop(), 0);  // never started
        EXPECT_EQ(w.stop(), 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(w.pushMsg(message("cam")), 0);
        // With queueLimit 3 the fourth push is refused with -2; droppedCount becomes 1 and the
        // queue stays at 3.
        EXPECT_EQ(w.pushMsg(message("cam")), -2);  // bounded: refused and counted
        EXPECT_EQ(w.droppedCount(), 1u);
        EXPECT_EQ(w.queuedCount(), 3u);
        // popMsg takes one message off the queue without the handler, which leaves 2 to be freed
        // by the destructor.
        EXPECT_NE(w.popMsg(), nullptr);
        EXPECT_EQ(w.queuedCount(), 2u);
    }  // destroyed with two queued: deleted (ASan would see a leak), never handled
    EXPECT_TRUE(seen.tags.empty());
}

// deviceIdCount counts registrations, not distinct ids: an empty id is ignored, but "cam-1" added
// twice counts 2.
TEST(MsgDealThread, DeviceIdsCountRepeatsAndIgnoreEmpty) {
    MsgDealThread w;
    EXPECT_FALSE(w.hasDeviceId(""));
    w.addDeviceId("");
    EXPECT_EQ(w.deviceIdCount(), 0);
    w.addDeviceId("cam-1");
    w.addDeviceId("cam-1");
    EXPECT_EQ(w.deviceIdCount(), 2);
    EXPECT_TRUE(w.hasDeviceId("cam-1"));
    EXPECT_FALSE(w.hasDeviceId("CAM-1"));  // exact, case-sensitive
}

class Pool : public ::testing::Test {
  protected:
    // A failing ASSERT inside this helper only returns from start(), not from the test body that
    // called it.
    void start() { ASSERT_EQ(pool_.start(zvmg::MSG_TYPE_VIDEO_MONITOR, seen_.handler()), 0); }
    Seen seen_;
    MsgWorkerPool pool_;
};

// Least loaded first, lower slot on a tie; the 9th camera goes to worker 0 again; a camera keeps its
// worker whatever comes later; every message of one camera runs on one thread.
TEST_F(Pool, RoutesLeastLoadedAndKeepsACameraOnItsWorker) {
    EXPECT_EQ(pool_.postMsg("cam-0", message("cam-0")), -1);  // no worker yet: dropped
    start();
    EXPECT_EQ(pool_.workerCount(), 8);
    // All eight workers start empty, so each new camera takes the lowest slot among the least
    // loaded and cam-i lands on worker i.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pool_.route("cam-" + std::to_string(i)), i);
    // Every worker now holds one id; on the tie slot 0 wins, then slot 0 holds two, so cam-9 goes
    // to slot 1.
    EXPECT_EQ(pool_.route("cam-8"), 0);
    EXPECT_EQ(pool_.route("cam-9"), 1);
    // cam-5 is already known, so route returns its old slot and does not register it again.
    EXPECT_EQ(pool_.route("cam-5"), 5);
    EXPECT_EQ(pool_.deviceIdCount(5), 1);  // a known camera is not registered again
    EXPECT_EQ(pool_.postMsg("", message("")), -1);
    // postMsg returns the slot it queued to: cam-0..cam-7 sit on slots 0..7 and cam-8, cam-9 on 0
    // and 1, which is i % 8. The tag carries the camera name because the body deviceId "x" is not
    // what Seen records.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(pool_.postMsg("cam-" + std::to_string(i), message("x", "cam-" + std::to_string(i))),
                      i % 8);
    // 3 rounds of 10 cameras make 30 messages.
    ASSERT_TRUE(seen_.wait(30));
    std::map<std::string, std::set<std::thread::id>> threadsOf;
    {
        std::lock_guard lock(seen_.mutex);
        // Groups the recorded thread ids by camera, relying on tags and threads sharing indices.
        for (std::size_t k = 0; k < seen_.tags.size(); ++k) threadsOf[seen_.tags[k]].insert(seen_.threads[k]);
    }
    for (auto& [cam, threads] : threadsOf) EXPECT_EQ(threads.size(), 1u) << cam;
    // cam-0 and cam-8 share slot 0, so they must share its thread.
    EXPECT_EQ(threadsOf["cam-0"], threadsOf["cam-8"]);
    EXPECT_EQ(pool_.stop(), 0);
    // stop removes every worker, which is why the post after it returns -1 like the post before
    // start.
    EXPECT_EQ(pool_.workerCount(), 0);
    EXPECT_EQ(pool_.stop(), 0);
    EXPECT_EQ(pool_.postMsg("cam-0", message("cam-0")), -1);  // after stop: dropped
}

// 8 threads posting the same new ids at once: every id is registered with exactly one worker.
TEST_F(Pool, ConcurrentPostsNeverRegisterAnIdTwice) {
    start();
    constexpr int kThreads = 8, kIds = 200;
    // The barrier releases all eight threads at once so they race to route the same 200 new ids.
    std::barrier go(kThreads);
    std::vector<std::thread> threads;
    // Each thread writes only its own row, so no lock is needed; join() makes the rows visible to
    // the checks below.
    std::vector<std::vector<int>> slots(kThreads, std::vector<int>(kIds));
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int i = 0; i < kIds; ++i) slots[t][i] = pool_.route("cam-" + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    int registered = 0;
    // The sum equals kIds only when no id was registered on two workers or twice on one.
    for (int s = 0; s < MsgWorkerPool::kWorkers; ++s) registered += pool_.deviceIdCount(s);
    EXPECT_EQ(registered, kIds);
    // Every thread must have been given the same slot for a given id.
    for (int i = 0; i < kIds; ++i)
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(slots[t][i], slots[0][i]) << i;
}

// Media reply texts. The values are ordinary ones unless a case says otherwise; every text must also
// be one valid JSON object.
struct ReplyCase {
    const char* name;
    std::map<std::string, std::string> head, body;
    std::string sdp;
    int code;
    std::string expected;
};

// Copies a case's head and body fields into a request for the text builders.
JsonObject request(const ReplyCase& c) {
    JsonObject r;
    for (auto& [k, v] : c.head) r.setHeadString(k, v);
    for (auto& [k, v] : c.body) r.setBodyString(k, v);
    return r;
}

TEST(MediaReplyText, GoldenTable) {
    const std::map<std::string, std::string> head = {
        {"msgId", "m1"}, {"cmd", "startRealPlay"}, {"from", "c1"}, {"to", "g1"}, {"reqType", "cloudType"}};
    const std::map<std::string, std::string> talkHead = {
        {"msgId", "m2"}, {"cmd", "reqVideoTalk"}, {"from", "c2"}, {"to", "g2"}};
    const std::vector<ReplyCase> cases = {
        {"camera, one-line SDP",
         head,
         {{"deviceId", "d1"}, {"sessionId", "s1"}},
         "m=video 192.168.1.20 50000",
         0,
         R"({"msgId":"m1","msgType":"resp","cmd":"startRealPlay","from":"g1","to":"c1","resultCode":0, )"
         R"("data":[{"deviceId":"d1","sessionId":"s1","asuSdp":"m=video 192.168.1.20 50000","nodeType":"MG"}]})"
         "\n"},
        {"talk without deviceId, two-line SDP",
         talkHead,
         {{"videoDeviceId", "v9"}, {"audioDeviceId", "a9"}, {"sessionId", "s2"}},
         "m=video 10.0.0.1 4000\nm=audio 10.0.0.1 4002",
         0,
         R"({"msgId":"m2","msgType":"resp","cmd":"reqVideoTalk","from":"g2","to":"c2","resultCode":0, )"
         R"("data":[{"videoDeviceId":"v9","audioDeviceId":"a9","sessionId":"s2",)"
         R"("asuSdp":"m=video 10.0.0.1 4000\nm=audio 10.0.0.1 4002","nodeType":"MG"}]})"
         "\n"},
        {"talk without any device id: both members, empty",
         talkHead,
         {{"sessionId", "s3"}},
         "",
         1002,
         R"({"msgId":"m2","msgType":"resp","cmd":"reqVideoTalk","from":"g2","to":"c2","resultCode":1002, )"
         R"("data":[{"videoDeviceId":"","audioDeviceId":"","sessionId":"s3","asuSdp":"","nodeType":"MG"}]})"
         "\n"},
        {"CRLF and a trailing line feed",
         head,
         {{"deviceId", "d1"}, {"sessionId", "s1"}},
         "v=0\r\na=ice-ufrag:x\r\n",
         0,
         R"({"msgId":"m1","msgType":"resp","cmd":"startRealPlay","from":"g1","to":"c1","resultCode":0, )"
         R"("data":[{"deviceId":"d1","sessionId":"s1","asuSdp":"v=0\r\na=ice-ufrag:x\r\n","nodeType":"MG"}]})"
         "\n"},
        {"empty SDP, stream lost",
         head,
         {{"deviceId", "d1"}, {"sessionId", "s1"}},
         "",
         1006,
         R"({"msgId":"m1","msgType":"resp","cmd":"startRealPlay","from":"g1","to":"c1","resultCode":1006, )"
         R"("data":[{"deviceId":"d1","sessionId":"s1","asuSdp":"","nodeType":"MG"}]})"
         "\n"},
        {"values that would break the text are escaped",
         {{"msgId", "m\"x"}, {"cmd", "startRealPlay"}, {"from", "c$1"}, {"to", "g\\1"}},
         {{"deviceId", "d\"},{\"deviceId\":\"evil"}, {"sessionId", "s1"}},
         "",
         0,
         R"({"msgId":"m\"x","msgType":"resp","cmd":"startRealPlay","from":"g\\1","to":"c\u00241","resultCode":0, )"
         R"("data":[{"deviceId":"d\"},{\"deviceId\":\"evil","sessionId":"s1","asuSdp":"","nodeType":"MG"}]})"
         "\n"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // mediaRespText takes the request, the SDP text and the result code.
        const std::string text = zvmg::mediaRespText(request(c), c.sdp, c.code);
        EXPECT_EQ(text, c.expected);
        // Parsing the text back checks it is one JSON object whose resultCode and asuSdp
        // round-trip to the inputs, escapes included.
        Json::Value v = fixtures::CloudServer::parse(text);
        ASSERT_TRUE(v.isObject());
        EXPECT_EQ(v["resultCode"].asInt(), c.code);
        EXPECT_EQ(v["data"][0]["asuSdp"].asString(), c.sdp);
        // A single data element also shows that the injected "},{" in the last case stayed inside
        // its string.
        EXPECT_EQ(v["data"].size(), 1u);
    }
}

// A request text, unlike a reply, keeps from and to as given, has msgType "req" and has no
// resultCode.
TEST(MediaReplyText, GatewayRequestKeepsFromAndToAndHasNoResultCode) {
    JsonObject r;
    r.setHeadString("msgId", "m3");
    r.setHeadString("cmd", "reqVideoTalk");
    r.setHeadString("from", "gw");
    r.setHeadString("to", "pc1");
    r.setBodyString("videoDeviceId", "v1");
    r.setBodyString("audioDeviceId", "a1");
    r.setBodyString("sessionId", "s9");
    EXPECT_EQ(zvmg::mediaReqText(r, "m=video 1.2.3.4 5\nm=audio 1.2.3.4 7"),
              R"({"msgId":"m3","msgType":"req","cmd":"reqVideoTalk","from":"gw","to":"pc1",)"
              R"("data":[{"videoDeviceId":"v1","audioDeviceId":"a1","sessionId":"s9",)"
              R"("asuSdp":"m=video 1.2.3.4 5\nm=audio 1.2.3.4 7","nodeType":"MG"}]})"
              "\n");
}

// Per the table, text whose leading number reads as zero gives 0 ("0", "00", "0x", "-0"); a
// nonzero number, a leading space, letters or an empty text give 1.
TEST(LinkMode, ZeroIsMainEverythingElseSub) {
    const std::vector<std::pair<std::string, int>> cases = {{"0", 0},   {"00", 0}, {"0x", 0}, {"-0", 0},
                                                            {"1", 1},   {"2", 1},  {"-1", 1}, {"", 1},
                                                            {"abc", 1}, {" 0", 1}, {"10", 1}};
    for (auto& [text, mode] : cases) EXPECT_EQ(zvmg::readLinkMode(text), mode) << "\"" << text << "\"";
}

}  // namespace

// The live-media library against a real mosquitto relay (started by the test, with the relay's ACL)
// and the relay peer simulator: login and logout with presence, refused logins, forwarded words with
// the sender the relay names, media both ways through the external devices, a peer that vanishes, the
// relay restarting, and the audio converters.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "intercom_sim_process.h"
#include "livemedia/pg_live.h"
#include "platform/process.h"
#include "platform/sync/mutex.h"
#include "relay_broker.h"
#include "relay_sim_process.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kInit = "(VideoOutExtCmp){1}(AudioInExternal){1}(AudioOutExternal){1}";
constexpr const char* kVideo = "(Code){3}(ViewID){7}";
constexpr const char* kAudio = "(MicNo){7}(SpeakerNo){7}";

struct Event {
    std::string action, data, peer;
};

class Receiver : public IPGCppLiveEvent {
  public:
    void onEvent(const CPGCPPString& a, const CPGCPPString& d, const CPGCPPString& p) override {
        platform::MutexLock lock(mutex_);
        events_.push_back({a.CStr(), d.CStr(), p.CStr()});
    }
    std::vector<Event> events() {
        platform::MutexLock lock(mutex_);
        return events_;
    }
    bool waitFor(const std::string& action, const std::string& data, std::size_t from = 0) {
        return testutil::waitFor([&] { return find(action, data, from) >= 0; });
    }
    // The index of the first matching event from `from` on, or -1.
    int find(const std::string& action, const std::string& data, std::size_t from = 0) {
        auto e = events();
        for (std::size_t i = from; i < e.size(); ++i)
            if (e[i].action == action && (data.empty() || e[i].data == data)) return static_cast<int>(i);
        return -1;
    }
    std::size_t count() {
        platform::MutexLock lock(mutex_);
        return events_.size();
    }

  private:
    platform::Mutex mutex_;
    std::vector<Event> events_ GUARDED_BY(mutex_);
};

// The test's external devices: what the library hands out.
struct Devices {
    std::atomic<int> videoOpens{0}, videoFrames{0}, audioOutOpens{0}, audioBlocks{0}, audioInOpens{0},
        closes{0};
    std::atomic<bool> badFrame{false};
    std::atomic<unsigned> lastDev{0};
};
Devices g_dev;

void installDevices() {
    static const PgDevVideoOutCallback video{[](unsigned n) {
                                                 g_dev.lastDev = n;
                                                 ++g_dev.videoOpens;
                                                 return static_cast<int>(n);
                                             },
                                             [](int) { ++g_dev.closes; },
                                             [](int, const void* d, unsigned size, unsigned) {
                                                 if (size < 5 || std::memcmp(d, "\0\0\0\1", 4) != 0)
                                                     g_dev.badFrame = true;
                                                 ++g_dev.videoFrames;
                                             },
                                             [](int) {}};
    static const PgDevAudioOutCallback out{[](unsigned n, unsigned bits, unsigned rate, unsigned, unsigned) {
                                               EXPECT_EQ(16u, bits);
                                               EXPECT_EQ(8000u, rate);
                                               ++g_dev.audioOutOpens;
                                               return static_cast<int>(n);
                                           },
                                           [](int) { ++g_dev.closes; },
                                           [](int, const void*, unsigned size) {
                                               ++g_dev.audioBlocks;
                                               return static_cast<int>(size);
                                           }};
    static const PgDevAudioInCallback in{[](unsigned n, unsigned, unsigned, unsigned, unsigned) {
                                             ++g_dev.audioInOpens;
                                             return static_cast<int>(n);
                                         },
                                         [](int) { ++g_dev.closes; }};
    pgDevVideoOutSetCallback(&video);
    pgDevAudioOutSetCallback(&out);
    pgDevAudioInSetCallback(&in);
}

class LiveMediaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.start(dir_.path()));
        installDevices();
        live_.SetEventProc(&events_);
    }

    bool login(const char* id = "render-1") {
        return live_.InitializeEx(0, id, "", broker_.address().c_str(), "", 1, kInit, kVideo, kAudio) != 0;
    }

    testutil::TempDir dir_;
    fixture::RelayBroker broker_;
    Receiver events_;
    CPGCppLive live_;
};

TEST_F(LiveMediaTest, LoginAndLogoutAreReportedAndSeenAsPresence) {
    fixture::RelaySim sim;
    ASSERT_TRUE(sim.start(broker_.address(), "dev01"));
    ASSERT_TRUE(login());
    EXPECT_TRUE(events_.waitFor("Login", "0"));
    EXPECT_TRUE(sim.waitLine("PRESENCE render-1 online", 5s));
    // A second login of a logged-in object is refused and changes nothing.
    EXPECT_FALSE(login("render-2"));
    live_.Cleanup();
    EXPECT_TRUE(sim.waitLine("PRESENCE render-1 offline", 5s));
    // The object logs in again after its logout.
    EXPECT_TRUE(login());
    EXPECT_TRUE(sim.waitLine("PRESENCE render-1 online", 5s, nullptr, sim.lineCount() - 1));
}

TEST_F(LiveMediaTest, RefusedAndMalformedLoginsGiveZero) {
    // The relay refuses logins without an account.
    testutil::TempDir strictDir;
    fixture::RelayBroker strict;
    ASSERT_TRUE(strict.start(strictDir.path(), false));
    EXPECT_EQ(0u,
              live_.InitializeEx(0, "render-1", "", strict.address().c_str(), "", 1, kInit, kVideo, kAudio));
    ASSERT_TRUE(events_.waitFor("Login", ""));
    EXPECT_NE("0", events_.events()[0].data);

    // Nothing listens.
    const std::string closed = "127.0.0.1:" + std::to_string(strict.port());
    strict.stop();
    EXPECT_EQ(0u, live_.InitializeEx(0, "render-1", "", closed.c_str(), "", 1, kInit, kVideo, kAudio));
    EXPECT_EQ(2, static_cast<int>(events_.count()));
    EXPECT_NE("0", events_.events()[1].data);

    // Ids that would change topics or the notify text, and bad addresses: refused before any traffic.
    const std::string good = broker_.address();
    const struct {
        const char* id;
        const char* server;
    } bad[] = {{"", good.c_str()},
               {"a/b", good.c_str()},
               {"a+", good.c_str()},
               {"a#", good.c_str()},
               {"x}(Msg){y", good.c_str()},
               {nullptr, good.c_str()},
               {"ok", "127.0.0.1"},
               {"ok", "127.0.0.1:0"},
               {"ok", ":1883"},
               {"ok", "127.0.0.1:99999"},
               {"ok", nullptr}};
    for (auto& c : bad)
        EXPECT_EQ(0u, live_.InitializeEx(0, c.id, "", c.server, "", 1, kInit, kVideo, kAudio))
            << (c.id ? c.id : "null") << " " << (c.server ? c.server : "null");
    EXPECT_EQ(2, static_cast<int>(events_.count()));
    // Still able to log in afterwards.
    EXPECT_TRUE(login());
}

TEST_F(LiveMediaTest, ForwardedWordsCarryTheSenderTheRelayNames) {
    fixture::RelaySim sim;
    ASSERT_TRUE(sim.start(broker_.address(), "dev01"));
    ASSERT_TRUE(login());
    EXPECT_NE(0u, live_.SvrRequest("Forward?(User){dev01}(Msg){calling}"));
    EXPECT_TRUE(sim.waitLine("NOTIFY render-1 calling", 5s));

    ASSERT_TRUE(sim.command("send render-1 hello"));
    ASSERT_TRUE(events_.waitFor("SvrNotify", "(User){dev01}(Msg){hello}"));
    EXPECT_EQ("dev01", events_.events()[static_cast<std::size_t>(events_.find("SvrNotify", ""))].peer);

    // Another client writing under dev01's name is stopped by the relay; one whose id holds a brace
    // gets through the relay but not past the library.
    const std::string host = "127.0.0.1", port = std::to_string(broker_.port());
    auto pub = [&](const std::string& clientId, const std::string& topic, const std::string& msg) {
        return platform::runAndWait(
            {"mosquitto_pub", "-h", host, "-p", port, "-i", clientId, "-q", "1", "-t", topic, "-m", msg});
    };
    EXPECT_EQ(0, pub("evil", "relay/dev01/to/render-1/notify", "spoofed"));
    EXPECT_EQ(0, pub("dev01}x", "relay/dev01}x/to/render-1/notify", "braced"));
    EXPECT_EQ(0, pub("evil", "relay/evil/to/render-1/notify", "marker"));
    ASSERT_TRUE(events_.waitFor("SvrNotify", "(User){evil}(Msg){marker}"));
    for (auto& e : events_.events()) {
        EXPECT_EQ(std::string::npos, e.data.find("spoofed"));
        EXPECT_EQ(std::string::npos, e.data.find("braced"));
    }

    // Requests the library does not send.
    for (const char* r : {"Forward?(User){dev01}", "Forward?(User){a/b}(Msg){x}", "Forward?(User){}(Msg){x}",
                          "Other?(User){dev01}(Msg){x}", "Forward?(User){dev01}(Msg){x", ""})
        EXPECT_EQ(0u, live_.SvrRequest(r)) << r;
    live_.Cleanup();
    EXPECT_EQ(0u, live_.SvrRequest("Forward?(User){dev01}(Msg){late}"));
}

TEST_F(LiveMediaTest, MediaFlowsBothWaysThroughTheDevicesUntilStop) {
    testutil::TempDir clipDir;
    const std::string clip = clipDir.file("clip.h264");
    ASSERT_TRUE(fixture::makeIntercomClip(clip));
    fixture::RelaySim sim;
    ASSERT_TRUE(sim.start(broker_.address(), "dev01", clip, clipDir.file("heard.pcm")));
    ASSERT_GT(sim.clipUnits(), 0);
    ASSERT_TRUE(login());
    // No session: devices stay closed.
    EXPECT_EQ(0u, live_.VideoStart());
    EXPECT_EQ(0u, live_.Start("bad/id"));
    ASSERT_NE(0u, live_.Start("dev01"));
    ASSERT_NE(0u, live_.VideoStart());
    ASSERT_NE(0u, live_.AudioStart());
    EXPECT_EQ(7u, g_dev.lastDev.load());
    EXPECT_EQ(1, g_dev.videoOpens.load());
    EXPECT_EQ(1, g_dev.audioOutOpens.load());
    EXPECT_EQ(1, g_dev.audioInOpens.load());

    ASSERT_TRUE(sim.command("stream render-1"));
    EXPECT_TRUE(testutil::waitFor([] { return g_dev.videoFrames >= 10 && g_dev.audioBlocks >= 20; }));
    EXPECT_FALSE(g_dev.badFrame.load());

    std::vector<char> pcm(320, 1);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(0, pgDevAudioInRecordProc(7, pcm.data(), 320, 0, 0));
    EXPECT_TRUE(testutil::waitFor([&] { return sim.heard() >= 3200; }));
    EXPECT_EQ(-1, pgDevAudioInRecordProc(8, pcm.data(), 320, 0, 0));

    live_.Stop();
    EXPECT_EQ(3, g_dev.closes.load());
    const int frames = g_dev.videoFrames, blocks = g_dev.audioBlocks;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(frames, g_dev.videoFrames.load());
    EXPECT_EQ(blocks, g_dev.audioBlocks.load());
    EXPECT_EQ(-1, pgDevAudioInRecordProc(7, pcm.data(), 320, 0, 0));
}

TEST_F(LiveMediaTest, PeerThatVanishesIsReportedOfflineAndRelayRestartLogsInAgain) {
    fixture::RelaySim sim;
    ASSERT_TRUE(sim.start(broker_.address(), "dev01"));
    ASSERT_TRUE(login());
    ASSERT_NE(0u, live_.Start("dev01"));
    sim.kill();
    ASSERT_TRUE(events_.waitFor("Offline", ""));
    EXPECT_EQ("dev01", events_.events()[static_cast<std::size_t>(events_.find("Offline", ""))].peer);

    const std::size_t before = events_.count();
    ASSERT_TRUE(broker_.restart());
    EXPECT_TRUE(testutil::waitFor([&] { return events_.find("Logout", "", before) >= 0; }, 15s));
    EXPECT_TRUE(testutil::waitFor([&] { return events_.find("Login", "0", before) >= 0; }, 15s));
    fixture::RelaySim again;
    ASSERT_TRUE(again.start(broker_.address(), "dev02"));
    EXPECT_NE(0u, live_.SvrRequest("Forward?(User){dev02}(Msg){back}"));
    EXPECT_TRUE(again.waitLine("NOTIFY render-1 back", 5s));
}

TEST(AudioConvertTest, HandsOutWholePiecesFromABoundedBuffer) {
    EXPECT_EQ(-1, pgDevAudioConvertAlloc(2, 0, 8000, 320));
    EXPECT_EQ(-1, pgDevAudioConvertAlloc(0, 0, 8000, 0));
    EXPECT_EQ(-1, pgDevAudioConvertAlloc(0, 0, 8000, 4096));
    const int h = pgDevAudioConvertAlloc(0, 0, 8000, 320);
    ASSERT_GT(h, 0);
    std::vector<char> in(500);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i);
    char out[2048];
    EXPECT_EQ(500, pgDevAudioConvertPush(h, 0, in.data(), 500));
    EXPECT_EQ(0, pgDevAudioConvertPopS(h, out, 100));  // too small for a piece
    EXPECT_EQ(320, pgDevAudioConvertPopS(h, out, sizeof out));
    EXPECT_EQ(0, std::memcmp(out, in.data(), 320));
    EXPECT_EQ(0, pgDevAudioConvertPopS(h, out, sizeof out));  // 180 left
    EXPECT_EQ(500, pgDevAudioConvertPush(h, 0, in.data(), 500));
    EXPECT_EQ(320, pgDevAudioConvertPopS(h, out, sizeof out));
    EXPECT_EQ(0, std::memcmp(out, in.data() + 320, 180));
    EXPECT_EQ(0, std::memcmp(out + 180, in.data(), 140));
    EXPECT_EQ(0, pgDevAudioConvertPush(h, 0, nullptr, 10));
    EXPECT_EQ(0, pgDevAudioConvertPush(h, 0, in.data(), 0));
    // Bounded: a block that does not fit is refused whole.
    std::vector<char> big(16000);
    EXPECT_EQ(0, pgDevAudioConvertPush(h, 0, big.data(), static_cast<unsigned>(big.size())));
    // A freed handle finds nothing, and is never given out again.
    pgDevAudioConvertFree(h);
    EXPECT_EQ(-1, pgDevAudioConvertPush(h, 0, in.data(), 10));
    EXPECT_EQ(-1, pgDevAudioConvertPopS(h, out, sizeof out));
    const int h2 = pgDevAudioConvertAlloc(1, 0, 8000, 320);
    EXPECT_NE(h, h2);
    pgDevAudioConvertFree(h2);
    pgDevAudioConvertFree(-5);
}

}  // namespace

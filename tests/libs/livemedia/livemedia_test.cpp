// The live-media library against a real mosquitto relay (started by the test with the project's relay
// settings, access rules, plug-in and accounts) and the relay peer simulator: login and logout with
// presence, refused logins, forwarded words with the sender the relay names, peers that try to speak
// for, read or disconnect another, size limits and a flood, media both ways through the external
// devices, a peer that vanishes, the relay restarting, a relay that never answers, a relay back after its
// address dropped connection attempts, a relay at a numeric IPv6 address, a relay name with several
// addresses, a relay name that moves or whose name server never answers, retained messages planted in an
// inbox (with and without the relay's plug-in) or refused by the relay, 1024 logins above descriptor 2000,
// a program that returns from main while its sessions reconnect, and the audio converters.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/name_service.h"
#include "intercom_sim_process.h"
#include "livemedia/pg_live.h"
#include "livemedia/relay_protocol.h"
#include "platform/name_lookup.h"
#include "platform/process.h"
#include "platform/sync/mutex.h"
#include "relay_broker.h"
#include "relay_sim_process.h"
#include "silent_relay.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kInit = "(VideoOutExtCmp){1}(AudioInExternal){1}(AudioOutExternal){1}";
constexpr const char* kVideo = "(Code){3}(ViewID){7}";
constexpr const char* kAudio = "(MicNo){7}(SpeakerNo){7}";

struct Event {
    std::string action, data, peer;
};

class Receiver final : public IPGCppLiveEvent {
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

    void reset() {
        for (auto* n : {&videoOpens, &videoFrames, &audioOutOpens, &audioBlocks, &audioInOpens, &closes})
            *n = 0;
        badFrame = false;
        lastDev = 0;
    }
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

// A mosquitto tool as a relay client, its output read line by line.
class Tool : public fixture::LineProcess {
  public:
    using LineProcess::end;
    using LineProcess::spawn;
    ~Tool() { end(false); }
};

class LiveMediaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.start(dir_.path(), {"render-1", "render-2", "dev01", "dev02", "evil", "big"}));
        g_dev.reset();
        installDevices();
        live_.SetEventProc(&events_);
    }

    bool login(const char* id = "render-1", const char* password = fixture::kRelayPassword,
               const std::string& server = {}) {
        const std::string at = server.empty() ? broker_.address() : server;
        return live_.InitializeEx(0, id, password, at.c_str(), "", 1, kInit, kVideo, kAudio) != 0;
    }
    // Another session, as "render-2", logged in by the relay's name (its reconnects look the name up
    // again). Its first login's event may come after the call returns: waited for here.
    bool loginByName(CPGCppLive& live, Receiver& events) {
        live.SetEventProc(&events);
        const std::string named = "localhost:" + std::to_string(broker_.port());
        return live.InitializeEx(0, "render-2", fixture::kRelayPassword, named.c_str(), "", 1, kInit, kVideo,
                                 kAudio) != 0 &&
               events.waitFor("Login", "0");
    }
    // The command line of a mosquitto tool that logs in to the relay as the account `user`.
    std::vector<std::string> tool(const char* name, const std::string& user) const {
        return {name,
                "-h",
                "127.0.0.1",
                "-p",
                std::to_string(broker_.port()),
                "-u",
                user,
                "-P",
                fixture::kRelayPassword};
    }
    // A client of the mosquitto tools as the account `user`, under the client id it names; `version`
    // "mqttv5" or "mqttv311" (the tool's default), `trace` its protocol trace.
    int pub(const std::string& user, const std::string& clientId, const std::string& topic,
            const std::string& msg, bool retain = false, const std::string& version = {},
            std::string* trace = nullptr) {
        std::vector<std::string> argv = tool("mosquitto_pub", user);
        argv.insert(argv.end(), {"-i", clientId, "-q", "1", "-t", topic, "-m", msg});
        if (retain) argv.push_back("-r");
        if (!version.empty()) argv.insert(argv.end(), {"-V", version});
        if (trace) argv.push_back("-d");
        return platform::runAndWait(argv, trace);
    }
    // What the relay keeps for a peer that logs in as `id`: the lines a fresh subscriber of its inbox (and
    // of `also`) gets apart from a word sent to that inbox once it subscribed.
    std::vector<std::string> keptFor(const std::string& id, const std::string& also = {}) {
        std::vector<std::string> argv = tool("mosquitto_sub", id);
        argv.insert(argv.end(), {"-v", "-t", "relay/+/to/" + id + "/+"});
        if (!also.empty()) argv.insert(argv.end(), {"-t", also});
        Tool reader;
        if (!reader.spawn(argv)) return {"no reader"};
        const std::string word = "relay/evil/to/" + id + "/notify after";
        if (!testutil::waitFor([&] {
                pub("evil", "evil", "relay/evil/to/" + id + "/notify", "after");
                return reader.waitLine(word, 300ms);
            }))
            return {"no word arrived"};
        std::vector<std::string> kept;
        for (auto& line : reader.lines())
            if (line != word) kept.push_back(line);
        return kept;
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
    // The relay refuses a login without its account's password: none, a wrong one, another
    // account's, or an id without an account.
    broker_.stop();
    testutil::TempDir strictDir;
    fixture::RelayBroker strict;
    strict.addAccount("render-2", "other-secret");
    ASSERT_TRUE(strict.start(strictDir.path(), {"render-1"}));
    const struct {
        const char* id;
        const char* password;
    } refused[] = {{"render-1", ""},
                   {"render-1", "wrong"},
                   {"render-1", "other-secret"},
                   {"render-2", fixture::kRelayPassword},
                   {"render-3", fixture::kRelayPassword}};
    for (std::size_t k = 0; k < std::size(refused); ++k) {
        EXPECT_EQ(0u, live_.InitializeEx(0, refused[k].id, refused[k].password, strict.address().c_str(), "",
                                         1, kInit, kVideo, kAudio))
            << refused[k].id << " " << refused[k].password;
        ASSERT_TRUE(testutil::waitFor([&] { return events_.count() == k + 1; })) << refused[k].id;
        EXPECT_EQ("Login", events_.events()[k].action);
        EXPECT_NE("0", events_.events()[k].data);
    }
    const std::size_t reported = std::size(refused);

    // Nothing listens.
    const std::string closed = "127.0.0.1:" + std::to_string(strict.port());
    strict.stop();
    EXPECT_EQ(0u, live_.InitializeEx(0, "render-1", fixture::kRelayPassword, closed.c_str(), "", 1, kInit,
                                     kVideo, kAudio));
    EXPECT_EQ(reported + 1, events_.count());
    EXPECT_NE("0", events_.events()[reported].data);
    ASSERT_TRUE(broker_.restart());

    // Ids that would change topics or the notify text, and bad addresses: refused before any traffic.
    const std::string good = broker_.address();
    const struct {
        const char* id;
        const char* server;
    } bad[] = {
        {"", good.c_str()},          {"a/b", good.c_str()},  {"a+", good.c_str()},    {"a#", good.c_str()},
        {"x}(Msg){y", good.c_str()}, {"a\tb", good.c_str()}, {"a\x01", good.c_str()}, {"a b", good.c_str()},
        {nullptr, good.c_str()},     {"ok", "127.0.0.1"},    {"ok", "127.0.0.1:0"},   {"ok", ":1883"},
        {"ok", "127.0.0.1:99999"},   {"ok", nullptr}};
    for (auto& c : bad)
        EXPECT_EQ(0u, live_.InitializeEx(0, c.id, "", c.server, "", 1, kInit, kVideo, kAudio))
            << (c.id ? c.id : "null") << " " << (c.server ? c.server : "null");
    EXPECT_EQ(reported + 1, events_.count());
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

    // A text that tries to close the sender's braces still names the sender first.
    EXPECT_EQ(0, pub("evil", "evil", "relay/evil/to/render-1/notify", "x}(User){dev01"));
    ASSERT_TRUE(events_.waitFor("SvrNotify", "(User){evil}(Msg){x}(User){dev01}"));
    EXPECT_EQ("evil", events_
                          .events()[static_cast<std::size_t>(
                              events_.find("SvrNotify", "(User){evil}(Msg){x}(User){dev01}"))]
                          .peer);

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

    // Another session logged in by the relay's name: its reconnect looks the name up again.
    Receiver byNameEvents;
    CPGCppLive byName;
    ASSERT_TRUE(loginByName(byName, byNameEvents));

    const std::size_t before = events_.count(), byNameBefore = byNameEvents.count();
    ASSERT_TRUE(broker_.restart());
    EXPECT_TRUE(testutil::waitFor([&] { return events_.find("Logout", "", before) >= 0; }, 15s));
    EXPECT_TRUE(testutil::waitFor([&] { return events_.find("Login", "0", before) >= 0; }, 15s));
    EXPECT_TRUE(testutil::waitFor([&] { return byNameEvents.find("Login", "0", byNameBefore) >= 0; }, 15s));
    fixture::RelaySim again;
    ASSERT_TRUE(again.start(broker_.address(), "dev02"));
    EXPECT_NE(0u, live_.SvrRequest("Forward?(User){dev02}(Msg){back}"));
    EXPECT_TRUE(again.waitLine("NOTIFY render-1 back", 5s));
    EXPECT_NE(0u, byName.SvrRequest("Forward?(User){dev02}(Msg){named}"));
    EXPECT_TRUE(again.waitLine("NOTIFY render-2 named", 5s));
}

TEST_F(LiveMediaTest, APeerCannotSpeakForReadOrDisconnectAnother) {
    fixture::RelaySim sim;
    ASSERT_TRUE(sim.start(broker_.address(), "dev01"));
    ASSERT_TRUE(login());
    ASSERT_TRUE(events_.waitFor("Login", "0"));
    ASSERT_NE(0u, live_.Start("dev01"));
    ASSERT_NE(0u, live_.VideoStart());

    // "evil" has an account of its own: whatever client id it gives, it writes only as itself.
    const struct {
        const char* clientId;
        const char* topic;
        const char* msg;
        bool retain;
    } forged[] = {
        {"evil", "relay/dev01/to/render-1/notify", "calling", false},
        {"dev01/to/render-1", "relay/dev01/to/render-1/notify", "busying", false},
        {"dev01", "relay/dev01/to/render-1/notify", "cancel", false},
        {"evil", "relay/dev01/to/render-1/video", "frame", false},
        {"evil", "relay/dev01/presence", "offline", true},
        {"evil", "relay/evil/to/render-1/notify/deeper", "deeper", false},
        {"render-1", "relay/render-1/to/dev01/notify", "StartTalk", false},
    };
    for (auto& f : forged) pub("evil", f.clientId, f.topic, f.msg, f.retain);
    EXPECT_EQ(0, pub("evil", "evil", "relay/evil/to/render-1/notify", "marker"));
    ASSERT_TRUE(events_.waitFor("SvrNotify", "(User){evil}(Msg){marker}"));
    for (auto& e : events_.events())
        EXPECT_TRUE(e.action == "Login" || e.data == "(User){evil}(Msg){marker}")
            << e.action << " " << e.data;
    EXPECT_EQ(0, g_dev.videoFrames.load());
    for (auto& line : sim.lines()) {
        EXPECT_NE("PRESENCE dev01 offline", line);
        EXPECT_NE("NOTIFY render-1 StartTalk", line);
    }

    // Under the gateway's client id, "evil" reads nothing meant for it and does not take its session.
    Tool spy;
    ASSERT_TRUE(spy.spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-u",
                           "evil", "-P", fixture::kRelayPassword, "-i", "render-1", "-v", "-t",
                           "relay/+/to/render-1/+", "-t", "relay/#", "-t", "relay/+/presence"}));
    // Subscribed once the retained presence arrives.
    ASSERT_TRUE(spy.waitLine("relay/dev01/presence online", 5s));
    for (int k = 0; k < 5; ++k) {
        const std::string word = "secret" + std::to_string(k);
        ASSERT_TRUE(sim.command("send render-1 " + word));
        ASSERT_TRUE(events_.waitFor("SvrNotify", "(User){dev01}(Msg){" + word + "}"));
    }
    EXPECT_EQ(0, pub("big", "big", "relay/big/presence", "online", true));
    ASSERT_TRUE(spy.waitLine("relay/big/presence online", 5s));
    for (auto& line : spy.lines()) EXPECT_EQ(std::string::npos, line.find("secret")) << line;
    EXPECT_EQ(-1, events_.find("Logout", ""));
    EXPECT_NE(0u, live_.SvrRequest("Forward?(User){dev01}(Msg){still}"));
    EXPECT_TRUE(sim.waitLine("NOTIFY render-1 still", 5s));
}

// A relay that takes the connection and never answers, whether the connection waits in its queue or its
// full queue drops the SYN: the login gives up by its 5 s deadline and reports it; a Cleanup during the
// login returns at once and ends the login, which then reports nothing. The object logs in afterwards.
TEST_F(LiveMediaTest, ASilentRelayHoldsALoginNoLongerThanItsDeadlineNorACleanupAtAll) {
    using Kind = fixture::SilentRelay::Kind;
    using Clock = std::chrono::steady_clock;
    for (Kind kind : {Kind::Queued, Kind::QueueFull}) {
        SCOPED_TRACE(kind == Kind::Queued ? "queued" : "queue full");
        fixture::SilentRelay silent(kind);
        const std::size_t before = events_.count();
        auto start = Clock::now();
        EXPECT_FALSE(login("render-1", fixture::kRelayPassword, silent.address()));
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 4s);
        EXPECT_LT(took, 8s);
        ASSERT_EQ(before + 1, events_.count());
        EXPECT_EQ("Login", events_.events()[before].action);
        EXPECT_EQ("no answer from the relay server", events_.events()[before].data);

        std::atomic<bool> done{false}, loggedIn{true};
        std::thread t([&] {
            loggedIn = login("render-1", fixture::kRelayPassword, silent.address());
            done = true;
        });
        // Well into the login, which waits for the relay.
        std::this_thread::sleep_for(700ms);
        start = Clock::now();
        live_.Cleanup();
        EXPECT_LT(Clock::now() - start, 2s);
        EXPECT_TRUE(testutil::waitFor([&] { return done.load(); }, 2000ms));
        t.join();
        EXPECT_FALSE(loggedIn.load());
        EXPECT_EQ(before + 1, events_.count());
    }
    EXPECT_TRUE(login());
    EXPECT_TRUE(events_.waitFor("Login", "0"));
}

// Takes every free descriptor below 100 (with /dev/null), as in a busy process: a socket closed and
// opened again at once gets the number it had. The test's own stand-ins for other hosts keep their
// descriptors from kAboveSessions on, so closing them frees no number below the sessions' sockets.
constexpr int kAboveSessions = 500;
class LowDescriptorsInUse {
  public:
    LowDescriptorsInUse() {
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            if (fd >= 100) {
                close(fd);
                break;
            }
            held_.push_back(fd);
        }
    }
    ~LowDescriptorsInUse() {
        for (int fd : held_) close(fd);
    }
    LowDescriptorsInUse(const LowDescriptorsInUse&) = delete;
    LowDescriptorsInUse& operator=(const LowDescriptorsInUse&) = delete;

  private:
    std::vector<int> held_;
};

// The relay goes down and its address drops connection attempts (its listener's queue is full, as with
// a host that is down or a firewall that drops) while the sessions' reconnects replace attempts still
// waiting, in a process whose low descriptors are in use, so a new attempt's socket takes the number
// of the one it replaces; then the relay is back at the same address. A session logged in at the
// relay's numeric address and one logged in by its name both log in again.
TEST_F(LiveMediaTest, ARelayBackAfterItsAddressDroppedConnectionAttemptsIsLoggedInToAgain) {
    ASSERT_TRUE(login());
    ASSERT_TRUE(events_.waitFor("Login", "0"));
    Receiver byNameEvents;
    CPGCppLive byName;
    ASSERT_TRUE(loginByName(byName, byNameEvents));

    LowDescriptorsInUse busy;
    const std::size_t before = events_.count(), byNameBefore = byNameEvents.count();
    broker_.stop();
    {
        fixture::SilentRelay down(fixture::SilentRelay::Kind::QueueFull, broker_.port(), kAboveSessions);
        ASSERT_FALSE(down.droppedFillers().empty()) << "this kernel answers a full accept queue";
        EXPECT_TRUE(testutil::waitFor([&] { return events_.find("Logout", "", before) >= 0; }, 10s));
        EXPECT_TRUE(
            testutil::waitFor([&] { return byNameEvents.find("Logout", "", byNameBefore) >= 0; }, 10s));
        // Two attempts of each session dropped: every second one replaced a first one still waiting.
        std::set<unsigned long> attempts;
        ASSERT_TRUE(testutil::waitFor(
            [&] {
                for (unsigned long a : down.droppedAttempts()) attempts.insert(a);
                return attempts.size() >= 4;
            },
            30s))
            << attempts.size() << " attempts dropped";
    }
    ASSERT_TRUE(broker_.restart());
    EXPECT_TRUE(testutil::waitFor([&] { return events_.find("Login", "0", before) >= 0; }, 15s));
    EXPECT_TRUE(testutil::waitFor([&] { return byNameEvents.find("Login", "0", byNameBefore) >= 0; }, 15s));
    fixture::RelaySim sim;
    ASSERT_TRUE(sim.start(broker_.address(), "dev01"));
    EXPECT_NE(0u, live_.SvrRequest("Forward?(User){dev01}(Msg){back}"));
    EXPECT_TRUE(sim.waitLine("NOTIFY render-1 back", 5s));
}

// A relay at a numeric IPv6 address: logged in to, and again after it restarts.
TEST_F(LiveMediaTest, ARelayAtANumericIPv6AddressIsLoggedInToAgainAfterARestart) {
    testutil::TempDir v6Dir;
    fixture::RelayBroker v6;
    v6.listenOn("::1", 0);
    if (!v6.start(v6Dir.path(), {"render-1"})) GTEST_SKIP() << "no relay on ::1 here (no IPv6 loopback)";
    ASSERT_TRUE(login("render-1", fixture::kRelayPassword, v6.address()));
    ASSERT_TRUE(events_.waitFor("Login", "0"));
    const std::size_t before = events_.count();
    ASSERT_TRUE(v6.restart());
    EXPECT_TRUE(testutil::waitFor([&] { return events_.find("Logout", "", before) >= 0; }, 15s));
    EXPECT_TRUE(testutil::waitFor([&] { return events_.find("Login", "0", before) >= 0; }, 15s));
}

// A relay name is looked up aside and each address it resolves to is tried in the resolver's order within
// the login's deadline: the first one never answers, the relay listens on the second. The name lives in a
// hosts file of a mount namespace that only the logging-in thread (and the look-up thread it starts) see.
TEST_F(LiveMediaTest, ARelayNameIsTriedAtEachOfItsAddressesInTurn) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    fixture::SilentRelay silent(fixture::SilentRelay::Kind::Queued);
    testutil::TempDir relayDir;
    fixture::RelayBroker relay;
    relay.listenOn("127.0.0.2", silent.port());
    ASSERT_TRUE(relay.start(relayDir.path(), {"render-1"}));
    const std::string hosts = dir_.file("hosts");
    testutil::writeFile(hosts, "127.0.0.1 relay.zvmg-test\n127.0.0.2 relay.zvmg-test\n");

    bool isolated = false, loggedIn = false;
    std::vector<std::string> order;
    std::chrono::steady_clock::duration took{};
    std::thread([&] {
        isolated = unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        if (!isolated) return;
        platform::NameLookup probe("relay.zvmg-test", SOCK_STREAM);
        if (probe.wait(std::chrono::steady_clock::now() + 5s)) order = probe.addresses(nullptr);
        const auto start = std::chrono::steady_clock::now();
        loggedIn =
            login("render-1", fixture::kRelayPassword, "relay.zvmg-test:" + std::to_string(silent.port()));
        took = std::chrono::steady_clock::now() - start;
    }).join();
    if (!isolated) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2"}), order);
    EXPECT_TRUE(loggedIn);
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(events_.waitFor("Login", "0"));
}

// The cases below run in a child of their own (fixtures/name_service.h) whose namespaces hold the relay's
// name: 0 shown, kChildSkipped no namespaces, other codes name the failed step. The relay loops are
// threads of the process that a fork leaves behind: a child that connects starts its own, so no loop
// may run yet (none does in a case run alone, as ctest runs them).
std::size_t threadCount(const std::string& named = {}) {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(e.path() / "comm"), name);
        n += named.empty() || name == named ? 1 : 0;
    }
    return n;
}

template <class F>
void expectChildShows(F child, bool startsLoops = true) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from threads";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    if (startsLoops && threadCount("relay-loop") != 0)
        GTEST_SKIP() << "relay loops of earlier cases run: run it alone";
    const int rc = fixtures::inChild(child);
    if (rc == fixtures::kChildSkipped) GTEST_SKIP() << "no namespaces here";
    EXPECT_EQ(0, rc);
}

// /etc/hosts of the child's mount namespace (its private copy, rewritten in place).
bool writeHosts(const std::string& names) {
    std::ofstream hosts("/etc/hosts", std::ios::trunc);
    hosts << "127.0.0.1 localhost\n" << names;
    return static_cast<bool>(hosts.flush());
}

// A session logged in by the relay's name: a relay that restarts at the same address is logged in to
// again; when the name moves (its first address now never answers, the relay listens on its second), the
// reconnect looks the name up afresh (the login's answer, still kept, is not taken) and reaches the
// relay within the attempt's time, also after a restart of the relay while that first address drops
// connection attempts; with the name gone and a name server that never answers, the lost
// connection is still reported, repeated attempts wait for one look-up aside, and Cleanup returns at once.
int relayNameMovesChild() {
    using Clock = std::chrono::steady_clock;
    if (!fixtures::ownNetworkAndMounts() || !fixtures::overlayFile("/etc/hosts", "127.0.0.1 localhost\n") ||
        !writeHosts("127.0.0.1 relay-move.zvmg-test\n"))
        return fixtures::kChildSkipped;
    fixtures::SilentNameServer dns;
    if (!dns.ok()) return fixtures::kChildSkipped;
    testutil::TempDir firstDir, secondDir;
    fixture::RelayBroker first;
    if (!first.start(firstDir.path(), {"render-1"})) return 3;
    const std::string server = "relay-move.zvmg-test:" + std::to_string(first.port());
    Receiver events;
    CPGCppLive live;
    live.SetEventProc(&events);
    if (live.InitializeEx(0, "render-1", fixture::kRelayPassword, server.c_str(), "", 1, kInit, kVideo,
                          kAudio) == 0)
        return 4;
    // The login's event may come after the call returns: counted before the relay restarts, or the
    // restart's "Login" would be taken for it while the session still reconnects.
    if (!events.waitFor("Login", "0")) return 18;
    auto loggedOutAndIn = [&](std::size_t from) {
        return testutil::waitFor([&] { return events.find("Logout", "", from) >= 0; }, 10s) &&
               testutil::waitFor([&] { return events.find("Login", "0", from) >= 0; }, 15s);
    };

    std::size_t from = events.count();
    if (!first.restart()) return 5;
    if (!loggedOutAndIn(from)) return 6;

    if (!writeHosts("127.0.0.1 relay-move.zvmg-test\n127.0.0.2 relay-move.zvmg-test\n")) return 7;
    platform::NameLookup order("relay-move.zvmg-test", SOCK_STREAM);
    if (!order.wait(Clock::now() + 5s) ||
        order.addresses(nullptr) != std::vector<std::string>{"127.0.0.1", "127.0.0.2"})
        return fixtures::kChildSkipped;
    fixture::RelayBroker second;
    second.listenOn("127.0.0.2", first.port());
    if (!second.start(secondDir.path(), {"render-1"})) return 8;
    LowDescriptorsInUse busy;
    from = events.count();
    first.stop();
    {
        fixture::SilentRelay queued(fixture::SilentRelay::Kind::Queued, first.port(), kAboveSessions);
        if (!loggedOutAndIn(from)) return 9;
    }
    // Its first address now drops connection attempts: each reconnect's socket for the second address
    // replaces one still waiting.
    fixture::SilentRelay dropping(fixture::SilentRelay::Kind::QueueFull, first.port(), kAboveSessions);
    if (dropping.droppedFillers().empty()) return fixtures::kChildSkipped;
    from = events.count();
    if (!second.restart()) return 10;
    if (!loggedOutAndIn(from)) return 17;

    if (!writeHosts("")) return 11;
    from = events.count();
    second.stop();
    if (!testutil::waitFor([&] { return events.find("Logout", "", from) >= 0; }, 10s)) return 12;
    if (!dns.asked(10s)) return 13;
    // Past the first attempt's time and into the next one, which waits for the same look-up.
    const std::size_t threads = threadCount();
    std::this_thread::sleep_for(8s);
    if (threadCount() != threads) return 14;
    const auto start = Clock::now();
    live.Cleanup();
    if (Clock::now() - start > 2s) return 15;
    return events.find("Login", "0", from) < 0 ? 0 : 16;
}

TEST(LiveMediaNameTest, ALostConnectionIsMadeAgainFromTheRelaysNameLookedUpAfresh) {
    expectChildShows(relayNameMovesChild);
}

// Logins to one relay name while the name server never answers, one after another and at once: they
// wait for one look-up (one thread more in all), each gives up at its deadline, and a Cleanup ends only
// its own login's wait.
int loginsShareOneLookUpChild() {
    using Clock = std::chrono::steady_clock;
    if (!fixtures::ownNetworkAndMounts() || !fixtures::overlayFile("/etc/hosts", "127.0.0.1 localhost\n"))
        return fixtures::kChildSkipped;
    fixtures::SilentNameServer dns;
    if (!dns.ok()) return fixtures::kChildSkipped;
    const std::string server = "relay-silent.zvmg-test:1883";
    auto login = [&](CPGCppLive& live) {
        return live.InitializeEx(0, "render-1", fixture::kRelayPassword, server.c_str(), "", 1, kInit, kVideo,
                                 kAudio) != 0;
    };
    const std::size_t threads = threadCount();
    for (int k = 0; k < 2; ++k) {
        Receiver events;
        CPGCppLive live;
        live.SetEventProc(&events);
        const auto start = Clock::now();
        if (login(live)) return 3;
        const auto took = Clock::now() - start;
        if (took < 4s || took > 8s) return 4;
        if (events.find("Login", "name look-up of the relay server timed out") != 0) return 5;
        if (threadCount() > threads + 1) return 6;
    }

    constexpr int kAtOnce = 3;
    std::vector<CPGCppLive> lives(kAtOnce);
    std::vector<Clock::duration> took(kAtOnce);
    std::atomic<int> loggedIn{0};
    std::vector<std::thread> logins;
    const auto start = Clock::now();
    for (int k = 0; k < kAtOnce; ++k)
        logins.emplace_back([&, k] {
            loggedIn += login(lives[static_cast<std::size_t>(k)]) ? 1 : 0;
            took[static_cast<std::size_t>(k)] = Clock::now() - start;
        });
    std::this_thread::sleep_for(1s);
    const bool shared = threadCount() <= threads + 1 + kAtOnce;
    const auto cleanup = Clock::now();
    lives[0].Cleanup();
    const bool prompt = Clock::now() - cleanup < 1s;
    for (auto& t : logins) t.join();
    if (!shared) return 7;
    if (!prompt || loggedIn != 0) return 8;
    if (took[0] > 2500ms) return 9;
    for (int k = 1; k < kAtOnce; ++k)
        if (took[static_cast<std::size_t>(k)] < 4s) return 10;
    return 0;
}

TEST(LiveMediaNameTest, LoginsToOneRelayNameShareOneLookUpAndACleanupEndsOnlyItsOwnWait) {
    // The logins never get as far as a connection.
    expectChildShows(loginsShareOneLookUpChild, false);
}

// Ends this process's TCP connections to 127.0.0.1:`port` without a goodbye (a FIN, no MQTT DISCONNECT);
// how many there were.
int shutdownConnectionsTo(int port) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(e.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            continue;
        if (shutdown(fd, SHUT_RDWR) == 0) ++n;
    }
    return n;
}

// Retained messages a peer leaves in the gateway's inbox, before its login or while it is logged in with
// a session open to that peer, are never taken, and the relay keeps none of them; the presence the
// gateway keeps retained still shows to a peer that comes later, and so does its last will. Shown
// against the relay as installed, whose plug-in refuses such messages before the library sees them, and
// against a relay without the plug-in, where the library alone stands: it subscribes with
// retain-as-published, takes nothing that carries the flag and clears it (the access rules let it).
TEST_F(LiveMediaTest, RetainedMessagesInTheInboxAreNeverTakenNorKept) {
    for (const bool guarded : {true, false}) {
        SCOPED_TRACE(guarded ? "relay with its plug-in" : "relay without its plug-in");
        if (!guarded) {
            broker_.stop();
            broker_.withoutRetainGuard();
            ASSERT_TRUE(broker_.restart());
            g_dev.reset();
        }
        const std::size_t from = events_.count();
        ASSERT_EQ(0, pub("evil", "evil", "relay/evil/to/render-1/notify", "calling", true));
        ASSERT_TRUE(login());
        ASSERT_TRUE(events_.waitFor("Login", "0", from));
        ASSERT_NE(0u, live_.Start("evil"));
        ASSERT_NE(0u, live_.VideoStart());
        for (const char* kind : {"notify", "video", "audio", "other"})
            ASSERT_EQ(0, pub("evil", "evil", std::string("relay/evil/to/render-1/") + kind, "busying", true))
                << kind;
        ASSERT_EQ(0, pub("evil", "evil", "relay/evil/to/render-1/notify", "marker"));
        ASSERT_TRUE(events_.waitFor("SvrNotify", "(User){evil}(Msg){marker}", from));
        const auto events = events_.events();
        for (std::size_t k = from; k < events.size(); ++k)
            EXPECT_TRUE(events[k].action == "Login" || events[k].data == "(User){evil}(Msg){marker}")
                << events[k].action << " " << events[k].data;
        EXPECT_EQ(0, g_dev.videoFrames.load());

        fixture::RelaySim sim;
        ASSERT_TRUE(sim.start(broker_.address(), "dev01"));
        EXPECT_TRUE(sim.waitLine("PRESENCE render-1 online", 5s));
        // Its last will still speaks for it when its connection breaks off; it then logs in again.
        std::size_t seen = sim.lineCount();
        ASSERT_EQ(1, shutdownConnectionsTo(broker_.port()));
        EXPECT_TRUE(sim.waitLine("PRESENCE render-1 offline", 5s, nullptr, seen));
        EXPECT_TRUE(sim.waitLine("PRESENCE render-1 online", 10s, nullptr, seen));
        seen = sim.lineCount();
        live_.Cleanup();
        EXPECT_TRUE(sim.waitLine("PRESENCE render-1 offline", 5s, nullptr, seen));

        EXPECT_EQ(std::vector<std::string>{}, keptFor("render-1"));
    }
}

// The relay's plug-in refuses every retained message to an inbox, so the relay keeps none: for a peer
// logged in or not, for an id without an account, and from the addressee itself. MQTT 5 answers "not
// authorized" (135); MQTT 3.1.1 has no word for it (acknowledged, dropped). A retained last will there is
// refused when the relay sends it. Without the flag the same inboxes get what is sent, and presence stays
// retained (its last will: the test above).
TEST_F(LiveMediaTest, TheRelayKeepsNoRetainedMessageInAnInbox) {
    ASSERT_EQ(0, pub("evil", "evil", "relay/evil/presence", "online", true));
    const struct {
        const char* user;
        const char* topic;
    } planted[] = {
        {"evil", "relay/evil/to/render-1/notify"},     {"evil", "relay/evil/to/render-1/video"},
        {"evil", "relay/evil/to/dev02/audio"},         {"evil", "relay/evil/to/nobody/other"},
        {"render-1", "relay/evil/to/render-1/notify"},
    };
    for (const std::string version : {"mqttv5", "mqttv311"})
        for (auto& p : planted) {
            std::string trace;
            EXPECT_EQ(0, pub(p.user, p.user, p.topic, "calling", true, version, &trace));
            const char* ack =
                version == "mqttv5" ? "received PUBACK (Mid: 1, RC:135)" : "received PUBACK (Mid: 1, RC:0)";
            EXPECT_NE(std::string::npos, trace.find(ack)) << version << " " << p.topic << "\n" << trace;
        }
    for (const char* version : {"mqttv5", "mqttv311"}) {
        Tool willing;
        std::vector<std::string> argv = tool("mosquitto_sub", "evil");
        argv.insert(argv.end(),
                    {"-V", version, "-t", "relay/evil/presence", "--will-topic", "relay/evil/to/dev02/notify",
                     "--will-payload", "will", "--will-retain", "--will-qos", "1"});
        ASSERT_TRUE(willing.spawn(argv));
        // Subscribed once the retained presence arrives; then its connection breaks off.
        ASSERT_TRUE(willing.waitLine("online", 5s)) << version;
        willing.end(true);
    }

    EXPECT_EQ(std::vector<std::string>{"relay/evil/presence online"},
              keptFor("render-1", "relay/evil/presence"));
    EXPECT_EQ(std::vector<std::string>{}, keptFor("dev02"));
}

// The peak resident memory of this process in KiB.
long peakResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(LiveMediaTest, MessagesAboveTheLimitsAreDroppedAndAFloodKeepsMemoryBounded) {
    ASSERT_TRUE(login());
    ASSERT_TRUE(events_.waitFor("Login", "0"));
    ASSERT_NE(0u, live_.Start("big"));
    ASSERT_NE(0u, live_.VideoStart());
    ASSERT_NE(0u, live_.AudioStart());
    // Sends `count` messages of `size` bytes as the session's peer; 0 when the relay took them all.
    auto send = [&](const char* kind, std::size_t size, int count = 1) {
        // Written in pieces: the test's own memory stays out of the measure.
        const std::string file = dir_.file("payload.bin");
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            std::string piece(std::min<std::size_t>(size, 65536), 'v');
            piece.replace(0, 4, std::string("\0\0\0\1", 4));
            for (std::size_t left = size; left > 0; left -= std::min(left, piece.size())) {
                out.write(piece.data(), static_cast<std::streamsize>(std::min(left, piece.size())));
                piece.assign(piece.size(), 'v');
            }
        }
        return platform::runAndWait({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()),
                                     "-u", "big", "-P", fixture::kRelayPassword, "-q", "1", "-t",
                                     std::string("relay/big/to/render-1/") + kind, "-f", file, "--repeat",
                                     std::to_string(count)});
    };
    int marker = 0;
    // Everything sent before has arrived once a later word has.
    auto settle = [&] {
        const std::string word = "m" + std::to_string(marker++);
        EXPECT_EQ(0, pub("big", "big", "relay/big/to/render-1/notify", word));
        EXPECT_TRUE(events_.waitFor("SvrNotify", "(User){big}(Msg){" + word + "}"));
    };
    auto notifies = [&] {
        int n = 0;
        for (auto& e : events_.events())
            n += e.action == "SvrNotify" && e.data.find("(Msg){m") == std::string::npos;
        return n;
    };
    const std::size_t video = relay::kMaxVideoBytes, audio = relay::kMaxAudioBytes,
                      notify = relay::kMaxNotifyBytes;
    const struct {
        const char* kind;
        std::size_t size;
        bool taken;
    } cases[] = {
        {"video", video, true},        {"video", video + 1, false},  {"video", 2 * video, false},
        {"audio", audio, true},        {"audio", audio + 1, false},  {"notify", notify, true},
        {"notify", notify + 1, false}, {"video", 16 * video, false},
    };
    for (auto& c : cases) {
        const int frames = g_dev.videoFrames, blocks = g_dev.audioBlocks, words = notifies();
        send(c.kind, c.size);
        settle();
        const int got = g_dev.videoFrames - frames + g_dev.audioBlocks - blocks + notifies() - words;
        EXPECT_EQ(c.taken ? 1 : 0, got) << c.kind << " " << c.size;
    }
    EXPECT_EQ(-1, events_.find("Logout", ""));

    // A flood of the largest frames taken, then of frames the relay refuses: memory stays put.
    [[maybe_unused]] const long before = peakResidentKiB();
    const int frames = g_dev.videoFrames;
    EXPECT_EQ(0, send("video", video, 200));
    EXPECT_TRUE(testutil::waitFor([&] { return g_dev.videoFrames - frames == 200; }, 30s));
    // Each would take 48 MiB here if it were read.
    for (int k = 0; k < 5; ++k) send("video", 48 * video);
    settle();
    EXPECT_EQ(200, g_dev.videoFrames - frames);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peakResidentKiB() - before, 24 * 1024);
#endif
}

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}
std::size_t sockets() {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return n;
}

TEST(LiveMediaScaleTest, AllSlotsLogInAboveDescriptor2000ExchangeWordsAndLeaveNothingBehind) {
    constexpr int kLogins = 1024, kHeld = 2000;
    rlimit lim{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    const rlim_t need = kHeld + 4 * kLogins + 512;
    if (lim.rlim_cur < need) {
        if (lim.rlim_max < need) GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << lim.rlim_max;
        lim.rlim_cur = need;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
    }
    testutil::TempDir dir;
    fixture::RelayBroker broker;
    std::vector<std::string> ids;
    for (int k = 0; k < kLogins; ++k) ids.push_back("l" + std::to_string(k));
    ids.push_back("dev01");
    ASSERT_TRUE(broker.start(dir.path(), ids));
    fixture::RelaySim sim;
    ASSERT_TRUE(sim.start(broker.address(), "dev01"));
    const std::string server = broker.address();
    auto login = [&](CPGCppLive& live, const std::string& id) {
        return live.InitializeEx(0, id.c_str(), fixture::kRelayPassword, server.c_str(), "", 1, kInit, kVideo,
                                 kAudio) != 0;
    };

    // Descriptors 3..2002 and more are taken: every login's socket lies above them.
    std::vector<int> held;
    for (int k = 0; k < kHeld; ++k) held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.back(), kHeld);
    // The loops start with the first login.
    const std::size_t socketsBefore = sockets();
    {
        CPGCppLive warm;
        ASSERT_TRUE(login(warm, "l0"));
    }
    ASSERT_TRUE(testutil::waitFor([&] { return sockets() == socketsBefore; }));
    const std::size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");

    std::vector<std::unique_ptr<CPGCppLive>> lives(kLogins);
    std::vector<Receiver> receivers(kLogins);
    std::atomic<int> loggedIn{0};
    {
        std::vector<std::thread> workers;
        for (int w = 0; w < 8; ++w)
            workers.emplace_back([&, w] {
                for (int k = w; k < kLogins; k += 8) {
                    lives[k] = std::make_unique<CPGCppLive>();
                    lives[k]->SetEventProc(&receivers[k]);
                    if (login(*lives[k], ids[k])) ++loggedIn;
                }
            });
        for (auto& t : workers) t.join();
    }
    ASSERT_EQ(kLogins, loggedIn.load());
    // However many logins: no thread more.
    EXPECT_EQ(threads, entries("/proc/self/task"));

    // In batches the relay queues whole for one receiver (it keeps up to 1000 messages per client).
    for (int k = 0; k < kLogins; ++k) {
        ASSERT_NE(0u, lives[k]->SvrRequest("Forward?(User){dev01}(Msg){hi}")) << k;
        if (k % 256 == 255 || k == kLogins - 1) {
            ASSERT_TRUE(testutil::waitFor([&] {
                int n = 0;
                for (auto& line : sim.lines()) n += line.rfind("NOTIFY l", 0) == 0 ? 1 : 0;
                return n == k + 1;
            })) << k;
        }
    }
    for (int k = 0; k < kLogins; ++k) ASSERT_TRUE(sim.command("send " + ids[k] + " back")) << k;
    for (int k = 0; k < kLogins; ++k)
        EXPECT_TRUE(receivers[k].waitFor("SvrNotify", "(User){dev01}(Msg){back}")) << k;

    lives.clear();
    EXPECT_TRUE(testutil::waitFor(
        [&] { return entries("/proc/self/fd") == fds && entries("/proc/self/task") == threads; }, 10s))
        << entries("/proc/self/fd") << " descriptors (" << fds << " before), " << entries("/proc/self/task")
        << " threads (" << threads << " before)";
    for (int fd : held) close(fd);
}

// Reads `fd` into `out` until it holds `text` (empty: until its writer closes it) or `within` passes; true
// when it got there.
bool readUntil(int fd, const std::string& text, std::chrono::milliseconds within, std::string& out) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (!text.empty() && out.find(text) != std::string::npos) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms || platform::waitReadable({fd}, left) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return text.empty();
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// A program that returns from main while its sessions reconnect (logged in by the relay's name, the
// relay gone) ends cleanly: nothing its relay loops still use is destroyed at exit. Under the
// sanitizers a use of anything freed is reported and fails the program.
TEST(LiveMediaExitTest, AProgramThatReturnsFromMainWhileItsSessionsReconnectEndsCleanly) {
    testutil::TempDir dir;
    fixture::RelayBroker broker;
    std::vector<std::string> ids;
    for (int k = 0; k < 8; ++k) ids.push_back("exit-" + std::to_string(k));
    ASSERT_TRUE(broker.start(dir.path(), ids));
    std::vector<std::string> argv{ZV_LIVEMEDIA_EXIT_PROGRAM, "localhost:" + std::to_string(broker.port()),
                                  fixture::kRelayPassword};
    argv.insert(argv.end(), ids.begin(), ids.end());
    platform::SpawnOptions so;
    so.captureStdout = true;
    platform::Child program = platform::spawn(argv, so);
    ASSERT_GT(program.pid, 0);
    std::string output;
    const bool loggedIn = readUntil(program.stdoutFd, "LOGGED IN\n", 30s, output);
    if (loggedIn) broker.stop();
    // It returns once every session has logged out, then takes its time at exit.
    if (!loggedIn || !readUntil(program.stdoutFd, {}, 60s, output))
        platform::terminateProcess(program.pid, 100ms);
    const int status = platform::waitChild(program, &output);
    EXPECT_TRUE(loggedIn) << output;
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("RETURNING\n")) << output;
    EXPECT_EQ(std::string::npos, output.find("Sanitizer")) << output;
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

// RelayTalk through a real relay (mosquitto) with the relay peer simulator as the device: a call the
// device makes and the gateway accepts, a call the gateway makes, refusals and busy words, media both
// ways, the relay restarting mid-talk, 8 render ids logging in, talking and logging out at once, and a
// relay that never answers a login.

#include <cmath>
#include <cstring>
#include <thread>

#include "intercom_sim_process.h"
#include "relay_sim_process.h"
#include "relaytalk_fixture.h"
#include "silent_relay.h"

namespace {

using namespace std::chrono_literals;
using relaytest::RelayTalkTest;

// 16-bit PCM of a tone at 8 kHz.
std::string tone(int hz, int samples, int offset = 0) {
    std::string out(static_cast<std::size_t>(samples) * 2, '\0');
    for (int i = 0; i < samples; ++i) {
        auto v = static_cast<short>(6000 * std::sin(2 * M_PI * hz * (i + offset) / 8000.0));
        std::memcpy(&out[static_cast<std::size_t>(i) * 2], &v, 2);
    }
    return out;
}

class RelayTalkPeerTest : public RelayTalkTest {
  protected:
    void SetUp() override {
        RelayTalkTest::SetUp();
        ASSERT_TRUE(fixture::makeIntercomClip(dir_.file("clip.h264")));
        ASSERT_TRUE(sim_.start(server(), "dev01", dir_.file("clip.h264"), dir_.file("heard.pcm")));
        ASSERT_EQ(0, mgr().login("r1", server().c_str()));
        ASSERT_TRUE(sink_.waitMsg("r1", "(null)", "Login"));
    }

    void expectDeviceMedia() {
        ASSERT_TRUE(testutil::waitFor([&] { return sink_.videoCount() >= 10 && sink_.pcm().size() >= 20; }));
        for (auto& f : sink_.video()) ASSERT_EQ(0, f.compare(0, 4, std::string("\0\0\0\1", 4)));
        for (auto& p : sink_.pcm()) ASSERT_EQ(320u, p.size());
        EXPECT_EQ("r1<dev01", sink_.lastMedia());
    }

    fixture::RelaySim sim_;
};

TEST_F(RelayTalkPeerTest, CallFromTheDeviceAcceptedCarriesMediaBothWays) {
    ASSERT_TRUE(sim_.command("call r1"));
    ASSERT_TRUE(sink_.waitMsg("r1", "dev01", "calling"));
    ASSERT_EQ(0, mgr().acceptTalk("r1", "dev01", TALK_TAG_ZVOR));
    EXPECT_TRUE(sim_.waitLine("NOTIFY r1 StartTalk", 5s));
    expectDeviceMedia();

    // The gateway's audio, in blocks that are not whole pieces, reaches the device unchanged.
    const std::string sent = tone(440, 8000);
    for (std::size_t at = 0; at < sent.size(); at += 500) {
        const std::string block = sent.substr(at, 500);
        ASSERT_EQ(0, mgr().sendAudio("r1", 0, block.data(), static_cast<int>(block.size())));
    }
    const std::size_t whole = sent.size() / 320 * 320;
    ASSERT_TRUE(testutil::waitFor([&] { return sim_.heard() >= whole; }));
    EXPECT_EQ(sent.substr(0, whole), testutil::readFile(dir_.file("heard.pcm")));

    // The library heard of every played block.
    const unsigned devNo = mgr().slot(slotOf("r1"))->devNo();
    EXPECT_TRUE(testutil::waitFor([&] { return pgDevAudioOutPlayedTotal(devNo) >= 20 * 320; }));
    EXPECT_EQ(0u, pgDevAudioOutPlayedTotal(devNo) % 320);

    ASSERT_EQ(0, mgr().stopTalk("r1"));
    const std::size_t frames = sink_.videoCount();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(frames, sink_.videoCount());
    ASSERT_EQ(0, mgr().logout("r1"));
    EXPECT_TRUE(sim_.waitLine("PRESENCE r1 offline", 5s));
    EXPECT_TRUE(sink_.waitMsg("r1", "(null)", "Logout"));
}

TEST_F(RelayTalkPeerTest, CallFromTheGatewayRefusalsAndBusyWords) {
    ASSERT_TRUE(sim_.command("answer on"));
    ASSERT_EQ(0, mgr().reqTalk("r1", "dev01", TALK_TAG_ZVOR));
    EXPECT_TRUE(sim_.waitLine("NOTIFY r1 calling", 5s));
    // The device's "StartTalk" starts the media here.
    expectDeviceMedia();
    ASSERT_EQ(0, mgr().stopTalk("r1"));

    EXPECT_EQ(0, mgr().refuseTalk("r1", "dev01", TALK_TAG_ZVOR));
    EXPECT_TRUE(sim_.waitLine("NOTIFY r1 cancel", 5s));
    ASSERT_TRUE(sim_.command("send r1 busying"));
    EXPECT_TRUE(sink_.waitMsg("r1", "dev01", "busying"));
    ASSERT_TRUE(sim_.command("send r1 cancel"));
    EXPECT_TRUE(sink_.waitMsg("r1", "dev01", "cancel"));
    // A peer id the relay cannot carry: the call is not placed.
    EXPECT_EQ(-1, mgr().reqTalk("r1", "bad/peer", TALK_TAG_ZVOR));
}

TEST_F(RelayTalkPeerTest, RelayRestartMidTalkThenTheDeviceTalksAgain) {
    ASSERT_TRUE(sim_.command("call r1"));
    ASSERT_TRUE(sink_.waitMsg("r1", "dev01", "calling"));
    ASSERT_EQ(0, mgr().acceptTalk("r1", "dev01", TALK_TAG_ZVOR));
    expectDeviceMedia();

    ASSERT_TRUE(broker_.restart());
    EXPECT_TRUE(sink_.waitMsg("r1", "(null)", "Logout"));
    ASSERT_EQ(0, mgr().stopTalk("r1"));
    ASSERT_EQ(0, mgr().logout("r1"));
    ASSERT_TRUE(sim_.waitLine("CONNECTED", 15s, nullptr, sim_.lineCount()));

    sink_.clear();
    ASSERT_EQ(0, mgr().login("r1", server().c_str()));
    // As at set-up: the call is made once the plug-in reports the login (its topics are subscribed by then).
    ASSERT_TRUE(sink_.waitMsg("r1", "(null)", "Login"));
    ASSERT_TRUE(sim_.command("call r1"));
    ASSERT_TRUE(sink_.waitMsg("r1", "dev01", "calling"));
    ASSERT_EQ(0, mgr().acceptTalk("r1", "dev01", TALK_TAG_ZVOR));
    expectDeviceMedia();
}

TEST_F(RelayTalkTest, EightRenderIdsTalkAtOnce) {
    constexpr int kIds = 8;
    std::vector<std::unique_ptr<fixture::RelaySim>> sims;
    for (int i = 0; i < kIds; ++i) {
        sims.push_back(std::make_unique<fixture::RelaySim>());
        ASSERT_TRUE(sims.back()->start(server(), "dev" + std::to_string(i)));
        ASSERT_TRUE(sims.back()->command("answer on"));
    }
    std::atomic<int> talks{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kIds; ++i) {
        threads.emplace_back([&, i] {
            const std::string id = "r" + std::to_string(i), dev = "dev" + std::to_string(i);
            const std::string pcm = tone(440, 800);
            for (int round = 0; round < 3; ++round) {
                if (mgr().login(id.c_str(), server().c_str()) != 0) continue;
                if (mgr().reqTalk(id.c_str(), dev.c_str(), TALK_TAG_ZVOR) == 0) ++talks;
                for (int k = 0; k < 20; ++k) {
                    mgr().sendAudio(id.c_str(), 0, pcm.data(), 640);
                    std::this_thread::sleep_for(10ms);
                }
                mgr().stopTalk(id.c_str());
                mgr().logout(id.c_str());
            }
        });
    }
    // Meanwhile other ids come and go on the same slots.
    threads.emplace_back([&] {
        for (int k = 0; k < 10; ++k) {
            const std::string id = "churn" + std::to_string(k);
            mgr().login(id.c_str(), server().c_str());
            mgr().logout(id.c_str());
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(3 * kIds, talks.load());
    EXPECT_GT(sink_.pcm().size(), 0u);
    EXPECT_EQ(0, takenSlots());
}

// A relay that takes the connection and never answers, whether the connection waits in its queue or its
// full queue drops the SYN: a login gives up by its deadline and reports "Login" failed; while a login
// waits, the plug-in's stop of the talk and the logout of the render id return at once, the login ends
// with -1 reporting nothing more, and the slot is free. The id logs in to a live relay afterwards.
TEST_F(RelayTalkTest, ASilentRelayHoldsNeitherALogoutNorTheStopOfTheTalk) {
    using Kind = fixture::SilentRelay::Kind;
    using Clock = std::chrono::steady_clock;
    auto logins = [&] {
        int n = 0;
        for (auto& m : sink_.msgs()) n += m.local == "r1" && m.msg == "Login" && m.status == 1 ? 1 : 0;
        return n;
    };
    for (Kind kind : {Kind::Queued, Kind::QueueFull}) {
        SCOPED_TRACE(kind == Kind::Queued ? "queued" : "queue full");
        fixture::SilentRelay silent(kind);
        const std::string address = silent.address();
        sink_.clear();
        auto start = Clock::now();
        EXPECT_EQ(-1, mgr().login("r1", address.c_str()));
        EXPECT_LT(Clock::now() - start, 8s);
        EXPECT_EQ(1, logins());
        EXPECT_EQ(-1, slotOf("r1"));

        std::atomic<bool> done{false};
        std::atomic<int> result{0};
        std::thread t([&] {
            result = mgr().login("r1", address.c_str());
            done = true;
        });
        ASSERT_TRUE(testutil::waitFor([&] { return slotOf("r1") >= 0; }));
        // Well into the login, which waits for the relay.
        std::this_thread::sleep_for(700ms);
        start = Clock::now();
        EXPECT_EQ(0, mgr().stopTalk("r1"));
        EXPECT_EQ(0, mgr().logout("r1"));
        EXPECT_LT(Clock::now() - start, 2s);
        EXPECT_TRUE(testutil::waitFor([&] { return done.load(); }, 2000ms));
        t.join();
        EXPECT_EQ(-1, result.load());
        EXPECT_EQ(-1, slotOf("r1"));
        EXPECT_EQ(1, logins());
        EXPECT_TRUE(sink_.waitMsg("r1", "(null)", "Logout"));
    }
    sink_.clear();
    ASSERT_EQ(0, mgr().login("r1", server().c_str()));
    EXPECT_TRUE(sink_.waitMsg("r1", "(null)", "Login"));
    EXPECT_EQ(0, mgr().logout("r1"));
}

}  // namespace

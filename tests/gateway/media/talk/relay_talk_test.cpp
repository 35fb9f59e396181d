// The RelayTalk plug-in loaded the way the gateway loads it, for a "PEER_TECH_SDK" talk device, with a
// real relay (mosquitto) and the relay peer simulator as the device: the login of a requested talk, a
// call of the device reaching the video-talk manager as "reqVideoTalk", and the media of the accepted
// talk both ways.

#include <gtest/gtest.h>

#include <string>

#include "intercom_sim_process.h"
#include "relay_broker.h"
#include "relay_sim_process.h"
#include "talk_fixture.h"

namespace {

using namespace std::chrono_literals;

class RelayTalkDeviceTest : public talktest::TalkTest {
  protected:
    void SetUp() override {
        TalkTest::SetUp();
        ASSERT_TRUE(broker_.start(relayDir_.path(), {"door-9", "door-9_proxy"}));
        ASSERT_TRUE(fixture::makeIntercomClip(relayDir_.file("clip.h264")));
        ASSERT_TRUE(sim_.start(broker_.address(), "door-9", relayDir_.file("clip.h264"),
                               relayDir_.file("heard.pcm")));
        install(ZV_PLUGIN_RELAY, "RelayTalk/libRelayTalk.so");
        fixture::writeRelayTalkSettings(dir_.file("RelayTalk"));
        setRelayServer(broker_.port());
        zvmg::JsonObject cfg = talkConfig("door-9", "PEER_TECH_SDK");
        mgr().addTalkDevice(&cfg);
        device_ = mgr().findDevice("door-9");
        ASSERT_NE(nullptr, device_);
        sink().addVideoTalk("door-9", media_);
    }
    void TearDown() override {
        device_.reset();
        sim_.stop();
        TalkTest::TearDown();
    }

    testutil::TempDir relayDir_;
    fixture::RelayBroker broker_;
    fixture::RelaySim sim_;
    std::shared_ptr<zvmg::TalkDevice> device_;
    std::shared_ptr<talktest::MediaRecorder> media_ = std::make_shared<talktest::MediaRecorder>();
};

TEST_F(RelayTalkDeviceTest, DeviceCallReachesTheVideoTalkManagerAndTheAcceptedTalkCarriesMedia) {
    testutil::LogCapture log;
    ASSERT_EQ(0, device_->reqTalk("door-9"));
    EXPECT_TRUE(sim_.waitLine("PRESENCE door-9_proxy online", 5s));
    EXPECT_TRUE(sim_.waitLine("NOTIFY door-9_proxy calling", 5s));
    EXPECT_TRUE(
        testutil::waitFor([&] { return log.contains("Talk Device Login Sucess. TalkId = door-9_proxy"); }));

    // The device calls the render id: the talk device hands the video-talk manager its request.
    ASSERT_TRUE(sim_.command("call door-9_proxy"));
    auto req = waitPosted("reqVideoTalk");
    ASSERT_NE(nullptr, req);
    EXPECT_EQ("deviceType", req->getHeadString("reqType"));
    EXPECT_EQ("door-9", req->getHeadString("from"));
    EXPECT_EQ("door-9_proxy", req->getHeadString("to"));
    EXPECT_EQ("door-9", req->getBodyString("audioDeviceId"));

    // Accepted at the plug-in: the device's video and audio reach the session, ours the device.
    EXPECT_EQ(0, device_->acceptTalk("door-9_proxy", "door-9", "PEER_TECH_SDK"));
    EXPECT_TRUE(sim_.waitLine("NOTIFY door-9_proxy StartTalk", 5s));
    ASSERT_TRUE(testutil::waitFor(
        [&] { return media_->count(TALK_DATA_VIDEO) >= 10 && media_->count(TALK_DATA_PCM) >= 20; }));
    for (auto& [type, data] : media_->units()) {
        if (type == TALK_DATA_VIDEO) {
            EXPECT_EQ(0, data.compare(0, 4, std::string("\0\0\0\1", 4)));
        } else if (type == TALK_DATA_PCM) {
            EXPECT_EQ(320u, data.size());
        }
    }
    const std::string pcm(640, '\x21');
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0, device_->sendAudioData(pcm.data(), 640, "PEER_TECH_SDK"));
    EXPECT_TRUE(testutil::waitFor([&] { return sim_.heard() >= 5 * 640; }));
    EXPECT_EQ(std::string(5 * 640, '\x21'), testutil::readFile(relayDir_.file("heard.pcm")));

    EXPECT_EQ(0, device_->stopTalk());
    EXPECT_TRUE(sim_.waitLine("PRESENCE door-9_proxy offline", 5s));
    EXPECT_TRUE(testutil::waitFor([&] { return log.contains("Talk Device Logout. TalkId = door-9_proxy"); }));
    expectEnvironmentUnchanged();
}

TEST_F(RelayTalkDeviceTest, UnreachableRelayFailsTheLogin) {
    broker_.stop();
    testutil::LogCapture log;
    EXPECT_EQ(-1, device_->reqTalk("door-9"));
    EXPECT_TRUE(log.contains("Login Peer Tech Server Error. TalkId = door-9_proxy"));
}

}  // namespace

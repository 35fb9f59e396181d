// The intercom plug-in, loaded the way the gateway loads it, against the intercom device simulator
// (a separate process on 127.0.0.1): a talk the gateway requests, a call the device makes, a busy
// device, and the media both ways.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "intercom_sim_process.h"
#include "intercomtalk/protocol.h"
#include "talk_fixture.h"

namespace {

using namespace std::chrono_literals;

class IntercomTalkTest : public talktest::TalkTest {
  protected:
    // The simulator must be running before the settings file is written, because that file names
    // its control port. media_ is registered with the sink as the video talk of "door-1", so the
    // RTP the device sends is recorded there.
    void SetUp() override {
        TalkTest::SetUp();
        ASSERT_TRUE(fixture::makeIntercomClip(dir_.file("clip.h264")));
        ASSERT_TRUE(sim_.start("door-1", dir_.file("clip.h264"), dir_.file("heard.pcma")));
        // With no units in the clip the device would send no video and expectDeviceMedia would
        // time out.
        ASSERT_GT(sim_.clipUnits(), 0);
        install(ZV_PLUGIN_INTERCOM, "libIntercomTalk.so");
        testutil::writeFile(dir_.file(intercom::kSettingsFile),
                            "[intercom]\ncontrol_port=" + std::to_string(sim_.port()) + "\nanswer_ms=1500\n");
        // Configured as the local configuration command does it.
        zvmg::JsonObject cfg = talkConfig("door-1", "ZVOR_LINUX_SDK", "127.0.0.1");
        mgr().addTalkDevice(&cfg);
        device_ = mgr().findDevice("door-1");
        ASSERT_NE(nullptr, device_);
        sink().addVideoTalk("door-1", media_);
    }
    // Drops the fixture's device reference before the simulator stops and the base teardown runs.
    void TearDown() override {
        device_.reset();
        sim_.stop();
        TalkTest::TearDown();
    }

    // One RTP packet of PCMA as a client sends it.
    static std::string clientAudio(std::uint16_t seq) {
        // Every byte starts as 0x55, so the timestamp, SSRC and payload all stay 0x55. Only the
        // version byte, the payload type and the big-endian sequence are set, which lets the
        // device's recording be compared byte for byte.
        std::string p(12 + 160, '\x55');
        p[0] = '\x80';
        p[1] = static_cast<char>(intercom::kAudioPayloadType);
        p[2] = static_cast<char>(seq >> 8);
        p[3] = static_cast<char>(seq & 0xff);
        return p;
    }

    // Waits for at least 10 units of each kind, then checks every unit: the top two bits must be
    // 0x80 (RTP version 2), and the payload type must be 8 for audio or 96 for video.
    void expectDeviceMedia() {
        ASSERT_TRUE(testutil::waitFor([&] {
            return media_->count(TALK_DATA_RTP_AUDIO) >= 10 && media_->count(TALK_DATA_RTP_VIDEO) >= 10;
        }));
        for (auto& [type, data] : media_->units()) {
            ASSERT_GE(data.size(), 12u);
            EXPECT_EQ(0x80, static_cast<unsigned char>(data[0]) & 0xc0);
            EXPECT_EQ(type == TALK_DATA_RTP_AUDIO ? 8 : 96, static_cast<unsigned char>(data[1]) & 0x7f);
        }
    }

    fixture::IntercomSim sim_;
    std::shared_ptr<zvmg::TalkDevice> device_;
    std::shared_ptr<talktest::MediaRecorder> media_ = std::make_shared<talktest::MediaRecorder>();
};

TEST_F(IntercomTalkTest, RequestedTalkCarriesMediaBothWaysAndStopLogsOut) {
    testutil::LogCapture log;
    // The simulator logs the registration, the call and the media start in that order as the login
    // and call go through.
    ASSERT_EQ(0, device_->reqTalk("door-1"));
    EXPECT_TRUE(sim_.waitLine("REGISTER door-1_proxy", 5s));
    EXPECT_TRUE(sim_.waitLine("CALL door-1_proxy door-1", 5s));
    EXPECT_TRUE(sim_.waitLine("MEDIA START", 5s));
    EXPECT_TRUE(log.contains("Talk Device Login Sucess. TalkId = door-1_proxy"));

    // The device's RTP reaches the session unchanged, as type 1 (PCMA) and 17 (H.264).
    expectDeviceMedia();

    // The client's audio reaches the device.
    for (std::uint16_t i = 0; i < 5; ++i) {
        std::string p = clientAudio(i);
        EXPECT_EQ(0, device_->sendAudioData(p.data(), static_cast<int>(p.size()), "ZVOR_LINUX_SDK"));
    }
    EXPECT_TRUE(sim_.waitLine("AUDIO", 5s));
    EXPECT_TRUE(
        testutil::waitFor([&] { return testutil::readFile(dir_.file("heard.pcma")).size() == 5 * 160; }));
    EXPECT_EQ(std::string(5 * 160, '\x55'), testutil::readFile(dir_.file("heard.pcma")));

    EXPECT_EQ(0, device_->stopTalk());
    EXPECT_TRUE(sim_.waitLine("BYE", 5s));
    EXPECT_TRUE(sim_.waitLine("UNREGISTER", 5s));
    EXPECT_TRUE(log.contains("Talk Device Logout. TalkId = door-1_proxy"));
    // Logged out: no more media is taken or handed on.
    std::string p = clientAudio(9);
    // After stopTalk the device refuses audio with -4.
    EXPECT_EQ(-4, device_->sendAudioData(p.data(), static_cast<int>(p.size()), "ZVOR_LINUX_SDK"));
    expectEnvironmentUnchanged();
}

TEST_F(IntercomTalkTest, BusyDeviceAndACallFromTheDeviceReachTheVideoTalkManager) {
    // The simulator answers busy, yet reqTalk still returns 0; the busy state shows up only as a
    // posted videoTalkDevBusy naming the device as both audio and video source.
    ASSERT_TRUE(sim_.command("answer busy"));
    ASSERT_EQ(0, device_->reqTalk("door-1"));
    auto busy = waitPosted("videoTalkDevBusy");
    ASSERT_NE(nullptr, busy);
    EXPECT_EQ("door-1", busy->getBodyString("audioDeviceId"));
    EXPECT_EQ("door-1", busy->getBodyString("videoDeviceId"));

    // Still logged in: the device calls the gateway.
    ASSERT_TRUE(sim_.command("call"));
    // A call made by the device is posted as a reqVideoTalk request of reqType "deviceType", from
    // the device to its proxy id, carrying its address and a fresh sessionId.
    auto req = waitPosted("reqVideoTalk");
    ASSERT_NE(nullptr, req);
    EXPECT_EQ("deviceType", req->getHeadString("reqType"));
    EXPECT_EQ("req", req->getHeadString("msgType"));
    EXPECT_EQ("door-1", req->getHeadString("from"));
    EXPECT_EQ("door-1_proxy", req->getHeadString("to"));
    EXPECT_EQ("127.0.0.1", req->getBodyString("deviceIp"));
    EXPECT_EQ("door-1", req->getBodyString("audioDeviceId"));
    EXPECT_FALSE(req->getBodyString("sessionId").empty());

    // The video-talk side accepts it at the plug-in: media starts.
    EXPECT_EQ(0, device_->acceptTalk("door-1_proxy", "door-1", "ZVOR_LINUX_SDK"));
    EXPECT_TRUE(sim_.waitLine("ACCEPTED", 5s));
    expectDeviceMedia();
    EXPECT_EQ(0, device_->stopTalk());
    EXPECT_TRUE(sim_.waitLine("BYE", 5s));
}

TEST_F(IntercomTalkTest, RefusedCallAndDeletedDeviceLogOut) {
    // Here the simulator refuses calls. The device's own call is then turned down through
    // refuseTalk, which the simulator confirms with REFUSED.
    ASSERT_TRUE(sim_.command("answer refuse"));
    ASSERT_EQ(0, device_->reqTalk("door-1"));
    ASSERT_TRUE(sim_.waitLine("CALL door-1_proxy door-1", 5s));
    ASSERT_TRUE(sim_.command("call"));
    ASSERT_NE(nullptr, waitPosted("reqVideoTalk"));
    EXPECT_EQ(0, device_->refuseTalk("door-1_proxy", "door-1", "ZVOR_LINUX_SDK"));
    EXPECT_TRUE(sim_.waitLine("REFUSED", 5s));

    // "deleteDevice" logs the device out of its plug-in.
    zvmg::JsonObject del;
    del.setBodyString("deviceId", "door-1");
    // Deleting by deviceId unregisters the device from its plug-in and removes it from the
    // manager; no talk carried media, so the recorder stays empty.
    mgr().deleteTalkDevice(&del);
    EXPECT_TRUE(sim_.waitLine("UNREGISTER", 5s));
    EXPECT_EQ(nullptr, mgr().findDevice("door-1"));
    EXPECT_EQ(0, media_->count(TALK_DATA_RTP_AUDIO));
}

TEST_F(IntercomTalkTest, SilentDeviceFailsTheLogin) {
    // The simulator is stopped before door-2 is added, so the login finds no peer: reqTalk returns
    // -1 and the login error is logged.
    sim_.stop();
    zvmg::JsonObject cfg = talkConfig("door-2", "ZVOR_LINUX_SDK", "127.0.0.1");
    testutil::LogCapture log;
    mgr().addTalkDevice(&cfg);
    auto device = mgr().findDevice("door-2");
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(-1, device->reqTalk("door-2"));
    EXPECT_TRUE(log.contains("Login Zvor Server Error. TalkId = door-2_proxy"));
}

}  // namespace

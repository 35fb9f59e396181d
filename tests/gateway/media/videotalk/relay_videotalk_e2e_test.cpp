// Video talk through the relay end to end on 127.0.0.1: a real relay (mosquitto) and the relay peer
// simulator as device "door-9" behind the RelayTalk plug-in. The device calls the render id of the
// computer's talk device "pc-1"; the local client gets the gateway's request through local signalling
// and accepts; ffmpeg decodes the device's H.264 at the client, the device's 1 kHz tone reaches the
// client as PCMA and the client's 440 Hz tone reaches the device as PCM. A relay that goes away
// mid-talk ends a client's talk with 1004, and the device talks again once the relay is back.

#include <gtest/gtest.h>

#include "relay_broker.h"
#include "relay_sim_process.h"
#include "videotalk_fixture.h"

namespace {

using namespace vttest;

constexpr const char* kDoor = "door-9";
constexpr const char* kComputer = "pc-1";
constexpr const char* kComputerRender = "pc-1_proxy";

class RelayTalk : public VideoTalkGateway {
  protected:
    void setUpDevices() override {
        ASSERT_TRUE(broker_.start(relayDir_.path(), {kDoor, kComputerRender, std::string(kDoor) + "_proxy"}));
        ASSERT_TRUE(fixture::makeIntercomClip(dir_.file("clip.h264")));
        ASSERT_TRUE(sim_.start(broker_.address(), kDoor, dir_.file("clip.h264"), heardFile()));
        install(ZV_PLUGIN_RELAY, "RelayTalk/libRelayTalk.so");
        fixture::writeRelayTalkSettings(dir_.file("RelayTalk"));
        setRelayServer(broker_.port());
        for (const char* id : {kDoor, kComputer}) {
            zvmg::JsonObject cfg = talkConfig(id, "PEER_TECH_SDK", "127.0.0.1");
            mgr().addTalkDevice(&cfg);
            ASSERT_NE(nullptr, mgr().findDevice(id)) << id;
        }
    }
    void tearDownDevices() override { sim_.stop(); }
    std::string heardFile() const override { return dir_.file("heard.pcm"); }
    double heardHz(const std::string& recording) const override { return pcmToneHz(recording); }

    // The computer's talk device logs in to the relay as a talk it requests does; its render id is what
    // the device calls.
    void logInComputer() {
        const std::size_t seen = sim_.lineCount();
        ASSERT_EQ(0, mgr().findDevice(kComputer)->reqTalk(kComputer));
        ASSERT_TRUE(sim_.waitLine(std::string("PRESENCE ") + kComputerRender + " online", 5s, nullptr, seen));
    }
    // The device calls the computer; the client gets the gateway's request and accepts it with its ports.
    // The request, or null when none came.
    Json::Value callAndAccept(int videoPort, int audioPort) {
        const std::size_t seen = replies_.count();
        const std::size_t lines = sim_.lineCount();
        if (!sim_.command(std::string("call ") + kComputerRender)) return {};
        Json::Value call = waitCall(seen);
        if (!call.isObject()) return {};
        answerCall(call, 0, videoPort, audioPort);
        if (!sim_.waitLine(std::string("NOTIFY ") + kComputerRender + " StartTalk", 5s, nullptr, lines))
            return {};
        return call;
    }

    testutil::TempDir relayDir_;
    fixture::RelayBroker broker_;
    fixture::RelaySim sim_;
};

TEST_F(RelayTalk, DeviceCallsTheComputerAndTheAcceptedTalkCarriesMediaBothWays) {
    logInComputer();
    Port audio;
    DecodingVideoPort video(dir_.file("talk.md5"));
    const std::uint16_t videoPort = video.start();
    ASSERT_NE(0, videoPort);

    Json::Value call = callAndAccept(videoPort, audio.port());
    ASSERT_TRUE(call.isObject()) << "no call reached the client, or the device was not told";
    EXPECT_EQ(kDoor, call["from"].asString());
    EXPECT_EQ(kComputerRender, call["to"].asString());
    EXPECT_EQ(kDoor, call["data"][0]["audioDeviceId"].asString());
    const std::string sdp = call["data"][0]["asuSdp"].asString();
    const int gatewayAudio = localSdpPort(sdp, "audio");
    ASSERT_GT(gatewayAudio, 0) << sdp;
    const std::string sessionId = call["data"][0]["sessionId"].asString();

    // Device -> client: H.264 decoded by ffmpeg, PCMA whose tone is 1 kHz.
    ASSERT_TRUE(video.decoded20()) << "ffmpeg decoded " << video.frames() << " frames";
    ASSERT_TRUE(testutil::waitFor([&] { return audio.alawPayloads().size() >= 8000; }, 10s));
    EXPECT_NEAR(1000, toneHz(audio.alawPayloads()), 30);

    // Client -> device: a 440 Hz tone, recorded by the device as PCM.
    expectDeviceHears440([&](const std::string& p) { audio.sendTo(p, gatewayAudio); });

    // The client's stop ends the talk: the device streams on, but nothing more reaches the client.
    stopTalk(sessionId, kDoor);
    ASSERT_TRUE(testutil::waitFor([&] { return idle(kDoor); }));
    std::this_thread::sleep_for(300ms);
    const std::size_t before = audio.count();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(before, audio.count());
}

class RelayRestartTalk : public RelayTalk {
  protected:
    std::chrono::milliseconds silenceTimeout() const override { return 1000ms; }
};

// The client calls the device (which answers on its own). The relay goes away mid-talk: the silent talk
// ends with one 1004 to the client and the device's render id logs out; with the relay back, the
// client's next talk with the device carries media again.
TEST_F(RelayRestartTalk, RelayGoneMidTalkEndsItWith1004AndTheDeviceTalksAgainAfter) {
    ASSERT_TRUE(sim_.command("answer on"));
    Port audio;
    requestTalk("s-1", 9, audio.port(), kDoor);
    ASSERT_TRUE(replies_.waitMessage("s-1", "resp", 0).isObject());
    ASSERT_TRUE(sim_.waitLine("NOTIFY door-9_proxy calling", 5s));
    ASSERT_TRUE(audio.waitCount(20, 5s));

    broker_.stop();
    ASSERT_TRUE(replies_.waitMessage("s-1", "resp", 1004, 5s).isObject());
    ASSERT_TRUE(testutil::waitFor([&] { return idle(kDoor); }));
    std::this_thread::sleep_for(1500ms);
    std::vector<int> codes;
    for (auto& v : replies_.messages("s-1")) codes.push_back(v["resultCode"].asInt());
    EXPECT_EQ((std::vector<int>{0, 1004}), codes);

    // The relay is back: the next talk logs in again and carries the device's tone to the client, the
    // client's to the device.
    const std::size_t lines = sim_.lineCount();
    ASSERT_TRUE(broker_.restart());
    ASSERT_TRUE(sim_.waitLine("CONNECTED", 15s, nullptr, lines));
    Port again;
    requestTalk("s-2", 9, again.port(), kDoor);
    Json::Value answer = replies_.waitMessage("s-2", "resp", 0);
    ASSERT_TRUE(answer.isObject());
    ASSERT_TRUE(sim_.waitLine("NOTIFY door-9_proxy calling", 5s, nullptr, lines));
    ASSERT_TRUE(testutil::waitFor([&] { return again.alawPayloads().size() >= 8000; }, 10s));
    EXPECT_NEAR(1000, toneHz(again.alawPayloads()), 30);
    const int gatewayAudio = localSdpPort(answer["data"][0]["asuSdp"].asString(), "audio");
    ASSERT_GT(gatewayAudio, 0);
    expectDeviceHears440([&](const std::string& p) { again.sendTo(p, gatewayAudio); });
    stopTalk("s-2", kDoor);
    ASSERT_TRUE(sim_.waitLine("PRESENCE door-9_proxy offline", 5s, nullptr, lines));
    ASSERT_TRUE(testutil::waitFor([&] { return idle(kDoor); }));
}

}  // namespace

// Video talk end to end on 127.0.0.1: a local client asks through local signalling, the gateway's
// manager and session call the intercom device simulator through the intercom plug-in, ffmpeg decodes
// the device's H.264 at the client's video port, the device's 1 kHz tone reaches the client's audio
// port and the client's 440 Hz tone reaches the device's recording.

#include <gtest/gtest.h>

#include "videotalk_fixture.h"

namespace {

using namespace vttest;

class LocalTalk : public VideoTalkTest {};

TEST_F(LocalTalk, ClientTalksWithTheDeviceBothWaysUntilStopped) {
    Port audio;
    const std::string md5 = dir_.file("talk.md5");
    fixtures::FfmpegRtpSink video(dir_.path(), "video", kH264Media, {"-frames:v", "20", "-f", "framemd5", md5});
    const std::uint16_t videoPort = video.start();
    ASSERT_NE(0, videoPort);

    requestTalk("s-1", videoPort, audio.port());
    Json::Value answer = replies_.waitMessage("s-1", "resp", 0);
    ASSERT_TRUE(answer.isObject()) << "no answer 0";
    EXPECT_EQ("gw-1", answer["from"].asString());
    EXPECT_EQ("pc-1", answer["to"].asString());
    EXPECT_EQ(kDevice, answer["data"][0]["audioDeviceId"].asString());
    const std::string sdp = answer["data"][0]["asuSdp"].asString();
    const int gatewayAudio = localSdpPort(sdp, "audio");
    ASSERT_GT(gatewayAudio, 0) << sdp;
    EXPECT_GT(localSdpPort(sdp, "video"), 0) << sdp;
    ASSERT_TRUE(sim_.waitLine("CALL door-1_proxy door-1", 5s));
    ASSERT_TRUE(sim_.waitLine("MEDIA START", 5s));

    // Device -> client: H.264 decoded by ffmpeg, PCMA whose tone is 1 kHz.
    bool decoded = testutil::waitFor([&] { return fixtures::framemd5Frames(md5) >= 20; }, 20s);
    video.finish();
    ASSERT_TRUE(decoded) << "ffmpeg decoded " << fixtures::framemd5Frames(md5) << " frames";
    ASSERT_TRUE(testutil::waitFor([&] { return audio.alawPayloads().size() >= 8000; }, 10s));
    EXPECT_NEAR(1000, toneHz(audio.alawPayloads()), 30);

    // Client -> device: a 440 Hz tone, recorded by the device.
    ToneSender tone(440);
    for (int i = 0; i < 60; ++i) {
        audio.sendTo(tone.next(), gatewayAudio);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(testutil::waitFor([&] { return testutil::readFile(dir_.file("heard.pcma")).size() >= 8000; }));
    EXPECT_NEAR(440, toneHz(testutil::readFile(dir_.file("heard.pcma"))), 15);

    stopTalk("s-1");
    ASSERT_TRUE(sim_.waitLine("BYE", 5s));
    ASSERT_TRUE(sim_.waitLine("UNREGISTER", 5s));
    ASSERT_TRUE(testutil::waitFor([&] { return idle(); }));
    // Both directions end: nothing more reaches the client, and its audio reaches nobody.
    std::this_thread::sleep_for(200ms);
    const std::size_t before = audio.count();
    const std::size_t heard = testutil::readFile(dir_.file("heard.pcma")).size();
    for (int i = 0; i < 5; ++i) audio.sendTo(tone.next(), gatewayAudio);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(before, audio.count());
    EXPECT_EQ(heard, testutil::readFile(dir_.file("heard.pcma")).size());
    // A stop gets no answer.
    EXPECT_EQ(1u, replies_.messages("s-1").size());
}

}  // namespace

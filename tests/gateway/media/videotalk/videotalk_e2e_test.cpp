// Video talk end to end on 127.0.0.1: a local client asks through local signalling, the gateway's
// manager and session call the intercom device simulator through the intercom plug-in, ffmpeg decodes
// the device's H.264 at the client's video port, the device's 1 kHz tone reaches the client's audio
// port and the client's 440 Hz tone reaches the device's recording.

#include <gtest/gtest.h>

#include "core/cloud/cloud_signal.h"
#include "holepunch/holepunch.h"
#include "ice_test_client.h"
#include "videotalk_fixture.h"

namespace {

using namespace vttest;

class Talk : public VideoTalkTest {};

TEST_F(Talk, ClientTalksWithTheDeviceBothWaysUntilStopped) {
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

// The same talk through the cloud: the loopback cloud server carries "reqVideoTalk" and the answer, a
// libnice client gets the device's video (decoded by ffmpeg) and 1 kHz audio, and its 440 Hz audio
// reaches the device.
TEST_F(Talk, InternetClientTalksThroughTheCloud) {
    holepunch::Settings hs;
    hs.localAddresses = {"127.0.0.1"};
    hs.negotiationTimeout = 10s;
    holepunch::setSettings(hs);
    fixtures::CloudServer server;
    zvmg::CloudSignal cloud;
    zvmg::JsonObject params;
    params.setBodyString("nodeId", "gw-1");
    params.setBodyString("signalServerIP", "127.0.0.1");
    params.setBodyInt("signalServerPort", server.port());
    ASSERT_EQ(0, zvmg::ParamManager::getInstance().setServerParams(&params));
    zvmg::CloudSignal::Managers managers;
    managers.videoTalk = talks_.get();
    cloud.setManagers(managers);
    ASSERT_EQ(0, cloud.loginServer());
    ASSERT_TRUE(server.waitConnections(1));

    fixtures::IceTestClient client(2);
    const std::string offer = client.localSdp();
    ASSERT_FALSE(offer.empty());
    Json::Value req = request("reqVideoTalk", "s-cloud");
    req["data"][0]["cuSdp"] = offer;
    ASSERT_TRUE(server.send(0, Json::writeString(Json::StreamWriterBuilder(), req)));
    ASSERT_TRUE(server.waitMessages(0, "reqVideoTalk", 1, 10s));
    Json::Value answer = server.messages(0, "reqVideoTalk").at(0);
    EXPECT_EQ(0, answer["resultCode"].asInt());
    EXPECT_EQ("pc-1", answer["to"].asString());
    ASSERT_GT(client.setRemoteSdp(answer["data"][0]["asuSdp"].asString()), 0);
    ASSERT_TRUE(client.waitReady(10s));
    ASSERT_TRUE(sim_.waitLine("MEDIA START", 5s));

    const std::string md5 = dir_.file("cloud.md5");
    fixtures::FfmpegRtpSink video(dir_.path(), "video", kH264Media, {"-frames:v", "20", "-f", "framemd5", md5});
    const std::uint16_t port = video.start();
    ASSERT_NE(0, port);
    std::atomic<bool> forwarding{true};
    std::thread forward([&] {
        fixtures::LoopbackSender out(port);
        std::size_t sent = 0;
        while (forwarding) {
            auto packets = client.received(PEER_DATA_VIDEO);
            for (; sent < packets.size(); ++sent) out.send(packets[sent].data(), packets[sent].size());
            std::this_thread::sleep_for(2ms);
        }
    });
    bool decoded = testutil::waitFor([&] { return fixtures::framemd5Frames(md5) >= 20; }, 20s);
    forwarding = false;
    forward.join();
    video.finish();
    ASSERT_TRUE(decoded) << "ffmpeg decoded " << fixtures::framemd5Frames(md5) << " frames";

    ASSERT_TRUE(client.waitReceived(PEER_DATA_AUDIO, 60, 10s));
    std::string alaw;
    for (auto& p : client.received(PEER_DATA_AUDIO))
        if (p.size() > 12) alaw += p.substr(12);
    EXPECT_NEAR(1000, toneHz(alaw), 30);

    ToneSender tone(440);
    for (int i = 0; i < 60; ++i) {
        client.send(PEER_DATA_AUDIO, tone.next());
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(testutil::waitFor([&] { return testutil::readFile(dir_.file("heard.pcma")).size() >= 8000; }));
    EXPECT_NEAR(440, toneHz(testutil::readFile(dir_.file("heard.pcma"))), 15);

    Json::Value stop = request("stopVideoTalk", "s-cloud");
    ASSERT_TRUE(server.send(0, Json::writeString(Json::StreamWriterBuilder(), stop)));
    ASSERT_TRUE(sim_.waitLine("BYE", 5s));
    ASSERT_TRUE(testutil::waitFor([&] { return idle(); }));
    EXPECT_EQ(0, holepunch::sessionCount());
    EXPECT_EQ(1u, server.messages(0, "reqVideoTalk").size());
    cloud.stop();
}

}  // namespace

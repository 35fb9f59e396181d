// Camera configuration from the management platform ends in a working camera: the platform simulator
// sends the camera over MQTT, the gateway acknowledges it, a local "startRealPlay" asks for its video and
// ffmpeg decodes what arrives; "isDeleted" 1 removes the camera again.

#include <gtest/gtest.h>
#include <json/json.h>

#include "core/local/local_config.h"
#include "core/local/local_signal.h"
#include "core/mqtt/zv_mqtt_client.h"
#include "fixtures/cloud_server.h"
#include "fixtures/ffmpeg_rtp_sink.h"
#include "fixtures/loopback_peers.h"
#include "fixtures/mqtt_broker.h"
#include "gateway/core/database/db_fixture.h"
#include "media/camera/video_device_manager.h"
#include "media/liveview/video_monitor_manager.h"
#include "nmsdk/nmsdk.h"
#include "rtsp_camera_process.h"

namespace {

using namespace std::chrono_literals;
using fixtures::UdpPeer;

// An SDP media fragment for the ffmpeg sink: payload type 96 is H.264 with a 90000 Hz clock, sent
// in packetization mode 1.
const char* kH264Media = "96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n";

// The port is one the system handed to a UdpPeer that closes again on return, so it is free only
// at that moment and another socket could take it before the gateway binds it.
int freeUdpPort() {
    UdpPeer p;
    return p.port();
}

// Members are built in declaration order, so broker_ exists before platform_ reads its port in its
// initializer, and they are destroyed in reverse order.
class MqttLiveView : public dbtest::GatewayDbTest {
  protected:
    void SetUp() override {
        dbtest::GatewayDbTest::SetUp();
        createTables();
        camera::Timings t;
        t.openTimeout = 4000ms;
        camera::setDefaultTimings(t);
        ASSERT_TRUE(cam_.start());
        cameras().resetForTest();
        // Points the media talk's default peer at the test's own UDP client, whose socket later
        // receives the startRealPlay answer.
        zvmg::BaseMediaTalk::setDefaultPeerPort(client_.port());
        ASSERT_EQ(liveView_.start(), 0);

        // Wired as gateway/main.cpp wires them.
        zvmg::LocalSignal::Managers m;
        m.liveView = &liveView_;
        signal_.setManagers(m);
        zvmg::ConfigCommandTable table;
        // Configuration commands reach the device manager singleton with a pointer to the message;
        // isDeleted 0 goes to addCamera and 1 to deleteCamera.
        table.addCamera = [](const zvmg::JsonObject& msg) { cameras().addDevice(&msg); };
        table.deleteCamera = [](const zvmg::JsonObject& msg) { cameras().deleteDevice(&msg); };
        config_.setCommandTable(table);
        // These lambdas capture this, so the device manager may call into liveView_ only while the
        // fixture lives.
        cameras().setLiveViewControl({
            .closeMonitorDevice = [this](const std::string& id,
                                         int s) { liveView_.closeMonitorDevice(id, s); },
            .deleteMonitor = [this](const std::string& id, int s) { liveView_.deleteMonitor(id, s); },
        });
        // Only the signalling port is kept, because startRealPlay is sent there; configuration
        // reaches the gateway only through MQTT.
        signalPort_ = freeUdpPort();
        ASSERT_EQ(signal_.start(nullptr, signalPort_), 0);
        ASSERT_EQ(config_.start(nullptr, freeUdpPort()), 0);

        // Reconnect waits of 1 to 2 s let the client, which connects in the background, reach the
        // broker soon after initMqtt.
        nmsdk::setTimings({.reconnectMinSeconds = 1, .reconnectMaxSeconds = 2});
        mqtt_.setLocalConfig(&config_);
        // With an hour-long interval, no periodic report is due during the test.
        mqtt_.setReportInterval(1h);
        mqtt_.setProjectNo("P1");
        // The platform subscribes before the client starts, so no acknowledgement on an nm/up
        // topic is missed.
        ASSERT_TRUE(platform_.subscribe("nm/up/#"));
        ASSERT_EQ(mqtt_.initMqtt("127.0.0.1", broker_.port()), 0);
    }
    // MQTT and the local channels stop before live view, so no new command reaches a live view
    // that is closing; monitors are cleared only after liveView_.stop().
    void TearDown() override {
        mqtt_.stop();
        config_.stop();
        signal_.stop();
        liveView_.stop();
        liveView_.clearMainMonitors();
        liveView_.clearSubMonitors();
        cameras().resetForTest();
        dbtest::GatewayDbTest::TearDown();
    }
    static zvmg::VideoDeviceManager& cameras() { return zvmg::VideoDeviceManager::getInstance(); }

    // Sends the camera message until its acknowledgement comes (the client connects in the background).
    Json::Value configure(const std::string& seqId, int isDeleted) {
        // mediaId "cam-m" is the deviceId that startRealPlay names later; both RTSP URLs point at
        // the fixture camera.
        const std::string msg = R"({"head":{"ver":"1.1.0","seqId":")" + seqId +
                                R"("},"body":{"mediaId":"cam-m","devIP":"127.0.0.1","devUserName":"u",)"
                                R"("devPwd":"p","mainRtsp":")" +
                                cam_.url("/main") + R"(","subRtsp":")" + cam_.url("/sub") +
                                R"(","devPort":554,"isDeleted":)" + std::to_string(isDeleted) + "}}";
        fixtures::MqttReceived ack;
        // Only an acknowledgement on the P1 ack topic that carries this seqId counts, so the
        // earlier camera's acknowledgement never satisfies the later call.
        auto match = [&](const fixtures::MqttReceived& m) {
            return m.topic == zvmg::projectTopic(zvmg::g_pTopicIpcConfigAck, "P1") &&
                   fixtures::CloudServer::parse(m.payload)["head"]["seqId"] == seqId;
        };
        // Each round republishes the same message and waits 500 ms for a match, for up to 10 s;
        // the gateway may therefore get the message more than once.
        testutil::waitFor(
            [&] {
                platform_.publish(zvmg::projectTopic(zvmg::kTopicIpcConfig, "P1"), msg);
                return platform_.waitFor(match, &ack, 500ms);
            },
            10s);
        return fixtures::CloudServer::parse(ack.payload);
    }
    // Polls in 200 ms receives for up to 10 s and skips non-objects and other msgIds; on timeout
    // it returns a null Json::Value, which isObject() rejects.
    Json::Value answer(const std::string& msgId) {
        auto end = std::chrono::steady_clock::now() + 10s;
        std::string text;
        while (std::chrono::steady_clock::now() < end) {
            if (!client_.receive(text, 200)) continue;
            Json::Value v = fixtures::CloudServer::parse(text);
            if (v.isObject() && v["msgId"].asString() == msgId) return v;
        }
        return Json::Value();
    }

    testutil::TempDir work_;
    fixture::RtspCamera cam_;
    UdpPeer client_;
    zvmg::VideoMonitorManager liveView_;
    zvmg::LocalSignal signal_;
    zvmg::LocalConfig config_;
    fixtures::MosquittoBroker broker_;
    fixtures::MqttPeer platform_{broker_.port()};
    zvmg::ZvMqttClient mqtt_;
    int signalPort_ = 0;
};

TEST_F(MqttLiveView, CameraFromThePlatformIsViewedAndRemoved) {
    Json::Value ack = configure("cam-seq-1", 0);
    ASSERT_TRUE(ack.isObject()) << "no acknowledgement";
    EXPECT_EQ(ack["body"]["status"].asInt(), 20299);
    EXPECT_EQ(ack["body"]["message"].asString(), "sucess");
    ASSERT_TRUE(testutil::waitFor([&] { return cameras().findUnsyncedDevice("cam-m") != nullptr; }));

    const std::string md5 = work_.file("mqtt.md5");
    // The ffmpeg sink writes one framemd5 line per decoded frame and stops after 30 video frames.
    fixtures::FfmpegRtpSink sink(work_.path(), "video", kH264Media,
                                 {"-frames:v", "30", "-f", "framemd5", md5});
    const std::uint16_t viewerPort = sink.start();
    ASSERT_NE(viewerPort, 0);
    const std::string request =
        R"({"cmd":"startRealPlay","msgId":"r1","msgType":"req","from":"pc-1","to":"gw-1","data":[{"deviceId":"cam-m",)"
        R"("sessionId":"s-m","linkMode":"1","cuSdp":"m=video 127.0.0.1 )" +
        std::to_string(viewerPort) + R"("}]})";
    ASSERT_TRUE(client_.sendTo(signalPort_, request));
    Json::Value reply = answer("r1");
    ASSERT_TRUE(reply.isObject()) << "no answer to startRealPlay";
    EXPECT_EQ(reply["resultCode"].asInt(), 0);
    // finish() runs before the assertion, so ffmpeg is ended even when fewer than 30 frames were
    // decoded.
    bool decoded = testutil::waitFor([&] { return fixtures::framemd5Frames(md5) >= 30; }, 20s);
    sink.finish();
    ASSERT_TRUE(decoded) << "ffmpeg decoded " << fixtures::framemd5Frames(md5) << " frames";

    // A new seqId keeps the match from accepting the first acknowledgement.
    ack = configure("cam-seq-2", 1);
    EXPECT_EQ(ack["body"]["status"].asInt(), 20299);
    ASSERT_TRUE(testutil::waitFor([&] {
        return cameras().findUnsyncedDevice("cam-m") == nullptr &&
               cameras().findSyncedDevice("cam-m") == nullptr;
    }));
}

}  // namespace

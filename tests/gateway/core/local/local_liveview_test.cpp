// Local live view through the local endpoints, against real peers on 127.0.0.1: a "cameraConfig" over
// UDP adds the RTSP test camera, a plain UDP client asks LocalSignal for its video, and ffmpeg decodes
// what the gateway sends.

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

const char* kH264Media = "96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n";

// Returns the port number of a UdpPeer that exists only for this call, so the gateway server
// started next can bind that number.
int freeUdpPort() {
    UdpPeer p;
    return p.port();
}

// Each test runs against one RTSP test camera, one plain UDP client, and the gateway's live-view
// manager, LocalSignal and LocalConfig, all on 127.0.0.1.
class LocalLiveView : public dbtest::GatewayDbTest {
  protected:
    void SetUp() override {
        dbtest::GatewayDbTest::SetUp();
        createTables();
        // Sets the camera open timeout to 4000 ms through setDefaultTimings before any camera is
        // added.
        camera::Timings t;
        t.openTimeout = 4000ms;
        camera::setDefaultTimings(t);
        // The RTSP test camera must be serving before any configuration message carries its URLs.
        ASSERT_TRUE(cam_.start());
        // VideoDeviceManager is a process-wide singleton, so devices left by an earlier test are
        // dropped before this one starts.
        cameras().resetForTest();
        // The client's answers come to its own port instead of 8995.
        zvmg::BaseMediaTalk::setDefaultPeerPort(client_.port());
        // The live-view manager starts before LocalSignal, whose managers table points at it.
        ASSERT_EQ(liveView_.start(), 0);

        // Wired as gateway/main.cpp wires them.
        zvmg::LocalSignal::Managers m;
        m.liveView = &liveView_;
        signal_.setManagers(m);
        zvmg::ConfigCommandTable table;
        // Configuration commands from UDP or MQTT reach the shared device manager through these
        // two entries only.
        table.addCamera = [](const zvmg::JsonObject& msg) { cameras().addDevice(&msg); };
        table.deleteCamera = [](const zvmg::JsonObject& msg) { cameras().deleteDevice(&msg); };
        config_.setCommandTable(table);
        // The device manager calls back into this fixture's liveView_, so TearDown resets the
        // manager after liveView_ has stopped.
        cameras().setLiveViewControl({
            .reopenMonitorDevice = [this](const std::string& id,
                                          int s) { liveView_.reopenMonitorDevice(id, s); },
            .deleteMonitor = [this](const std::string& id, int s) { liveView_.deleteMonitor(id, s); },
        });
        // Each server gets its own port so the client can address LocalSignal and LocalConfig
        // separately.
        signalPort_ = freeUdpPort();
        ASSERT_EQ(signal_.start(nullptr, signalPort_), 0);
        configPort_ = freeUdpPort();
        ASSERT_EQ(config_.start(nullptr, configPort_), 0);
    }
    // Stops the servers first, in reverse order of start, so no incoming command reaches a manager
    // while its monitors are being cleared.
    void TearDown() override {
        config_.stop();
        signal_.stop();
        liveView_.stop();
        liveView_.clearMainMonitors();
        liveView_.clearSubMonitors();
        cameras().resetForTest();
        dbtest::GatewayDbTest::TearDown();
    }
    static zvmg::VideoDeviceManager& cameras() { return zvmg::VideoDeviceManager::getInstance(); }

    // The first answer to msgId at the client, strict JSON; null when none came.
    Json::Value answer(const std::string& msgId) {
        // Polls in 200 ms receives for up to 10 s; answers carrying any other msgId are read and
        // dropped, so a late reply to an earlier request is never taken for this one.
        auto end = std::chrono::steady_clock::now() + 10s;
        std::string text;
        while (std::chrono::steady_clock::now() < end) {
            if (!client_.receive(text, 200)) continue;
            Json::Value v = fixtures::CloudServer::parse(text);
            if (v.isObject() && v["msgId"].asString() == msgId) return v;
        }
        return Json::Value();
    }
    // Builds a request for device cam-l and session s-l; the port in cuSdp is where the gateway is
    // asked to send the video.
    std::string request(const std::string& cmd, const std::string& msgId, int viewerPort) {
        return R"({"cmd":")" + cmd + R"(","msgId":")" + msgId +
               R"(","msgType":"req","from":"pc-1","to":"gw-1","data":[{"deviceId":"cam-l","sessionId":"s-l",)"
               R"("linkMode":"1","cuSdp":"m=video 127.0.0.1 )" +
               std::to_string(viewerPort) + R"("}]})";
    }

    // Temporary directory that holds ffmpeg's framemd5 output files and is passed to the sink as
    // its working path.
    testutil::TempDir work_;
    fixture::RtspCamera cam_;
    UdpPeer client_;
    zvmg::VideoMonitorManager liveView_;
    zvmg::LocalSignal signal_;
    zvmg::LocalConfig config_;
    int signalPort_ = 0, configPort_ = 0;
};

// "cameraConfig" over UDP, then "startRealPlay" over UDP: the answer 0 with the gateway's SDP comes to
// the client's port, ffmpeg decodes 50 frames of the sub stream, and "stopRealPlay" ends the stream.
TEST_F(LocalLiveView, ConfiguredCameraIsViewedThroughLocalSignalling) {
    // cameraConfig names the camera cam-l, matching the deviceId that request() puts in
    // startRealPlay.
    const std::string config = R"({"cmd":"cameraConfig","msgId":"c1","data":[{"cameraId":"cam-l",)"
                               R"("cameraIP":"127.0.0.1","mainRtspUri":")" +
                               cam_.url("/main") + R"(","subRtspUri":")" + cam_.url("/sub") + R"("}]})";
    ASSERT_TRUE(client_.sendTo(configPort_, config));
    Json::Value accepted = answer("c1");
    ASSERT_TRUE(accepted.isObject());
    EXPECT_EQ(accepted["resultCode"].asInt(), 0);
    // The accepted answer alone does not show the camera is registered, so this waits until the
    // manager lists cam-l.
    ASSERT_TRUE(testutil::waitFor([&] { return cameras().findUnsyncedDevice("cam-l") != nullptr; }));

    const std::string md5 = work_.file("local.md5");
    // ffmpeg writes one framemd5 line per decoded frame and stops after 50 frames; kH264Media
    // tells it how to read the RTP payload.
    fixtures::FfmpegRtpSink sink(work_.path(), "video", kH264Media,
                                 {"-frames:v", "50", "-f", "framemd5", md5});
    // The returned port is where ffmpeg listens for RTP; 0 means the sink did not start.
    const std::uint16_t viewerPort = sink.start();
    ASSERT_NE(viewerPort, 0);
    ASSERT_TRUE(client_.sendTo(signalPort_, request("startRealPlay", "r1", viewerPort)));
    Json::Value reply = answer("r1");
    ASSERT_TRUE(reply.isObject()) << "no answer to startRealPlay";
    EXPECT_EQ(reply["resultCode"].asInt(), 0);
    // rfind with start position 0 only matches at the beginning, so this checks that asuSdp starts
    // with the video line.
    EXPECT_EQ(reply["data"][0]["asuSdp"].asString().rfind("m=video 127.0.0.1 ", 0), 0u);
    bool decoded = testutil::waitFor([&] { return fixtures::framemd5Frames(md5) >= 50; }, 20s);
    // finish runs before the assertion so ffmpeg is stopped even when fewer frames were decoded.
    sink.finish();
    ASSERT_TRUE(decoded) << "ffmpeg decoded " << fixtures::framemd5Frames(md5) << " frames";

    ASSERT_TRUE(client_.sendTo(signalPort_, request("stopRealPlay", "r2", viewerPort)));
    // The stream has ended only when the sub monitor has stopped playing and no longer holds a
    // request for session s-l.
    ASSERT_TRUE(testutil::waitFor([&] {
        auto monitor = liveView_.findSubMonitor("cam-l");
        return monitor && !monitor->playing() && !monitor->findRequest("s-l");
    }));
}

// The same camera configured by the management platform over MQTT (a real broker, the platform simulated
// by a plain client): acknowledged "sucess" 20299, viewed through local signalling and decoded by ffmpeg,
// removed again by "isDeleted" 1.
TEST_F(LocalLiveView, CameraFromTheManagementPlatformIsViewedAndRemoved) {
    fixtures::MosquittoBroker broker;
    fixtures::MqttPeer platform(broker.port());
    // Listens on every uplink topic so the gateway's acknowledgement can be caught.
    ASSERT_TRUE(platform.subscribe("nm/up/#"));
    // Short reconnect bounds let the gateway's background connection retry within a second or two.
    nmsdk::setTimings({.reconnectMinSeconds = 1, .reconnectMaxSeconds = 2});
    zvmg::ZvMqttClient mqtt;
    mqtt.setLocalConfig(&config_);
    // A one-hour report interval keeps periodic reports out of this short test.
    mqtt.setReportInterval(1h);
    mqtt.setProjectNo("P1");
    ASSERT_EQ(mqtt.initMqtt("127.0.0.1", broker.port()), 0);

    // Sent until its acknowledgement comes (the client connects in the background).
    auto configure = [&](const std::string& seqId, int isDeleted) {
        const std::string msg = R"({"head":{"ver":"1.1.0","seqId":")" + seqId +
                                R"("},"body":{"mediaId":"cam-m","devIP":"127.0.0.1","devUserName":"u",)"
                                R"("devPwd":"p","mainRtsp":")" +
                                cam_.url("/main") + R"(","subRtsp":")" + cam_.url("/sub") +
                                R"(","devPort":554,"isDeleted":)" + std::to_string(isDeleted) + "}}";
        fixtures::MqttReceived ack;
        auto match = [&](const fixtures::MqttReceived& m) {
            // Matching on seqId keeps the acknowledgement of the add from being taken for that of
            // the later delete.
            return m.topic == zvmg::projectTopic(zvmg::g_pTopicIpcConfigAck, "P1") &&
                   fixtures::CloudServer::parse(m.payload)["head"]["seqId"] == seqId;
        };
        testutil::waitFor(
            [&] {
                platform.publish(zvmg::projectTopic(zvmg::kTopicIpcConfig, "P1"), msg);
                return platform.waitFor(match, &ack, 500ms);
            },
            10s);
        return fixtures::CloudServer::parse(ack.payload);
    };

    Json::Value ack = configure("cam-seq-1", 0);
    ASSERT_TRUE(ack.isObject()) << "no acknowledgement";
    EXPECT_EQ(ack["body"]["status"].asInt(), 20299);
    EXPECT_EQ(ack["body"]["message"].asString(), "sucess");
    // The device is added asynchronously after the acknowledgement, so the test waits for it.
    ASSERT_TRUE(testutil::waitFor([&] { return cameras().findUnsyncedDevice("cam-m") != nullptr; }));

    const std::string md5 = work_.file("mqtt.md5");
    fixtures::FfmpegRtpSink sink(work_.path(), "video", kH264Media,
                                 {"-frames:v", "30", "-f", "framemd5", md5});
    const std::uint16_t viewerPort = sink.start();
    ASSERT_NE(viewerPort, 0);
    std::string request = this->request("startRealPlay", "m1", viewerPort);
    // Replaces the 5 characters of cam-l with cam-m; the session id s-l stays the same.
    request.replace(request.find("cam-l"), 5, "cam-m");
    ASSERT_TRUE(client_.sendTo(signalPort_, request));
    Json::Value reply = answer("m1");
    ASSERT_TRUE(reply.isObject()) << "no answer to startRealPlay";
    EXPECT_EQ(reply["resultCode"].asInt(), 0);
    bool decoded = testutil::waitFor([&] { return fixtures::framemd5Frames(md5) >= 30; }, 20s);
    sink.finish();
    ASSERT_TRUE(decoded) << "ffmpeg decoded " << fixtures::framemd5Frames(md5) << " frames";

    ack = configure("cam-seq-2", 1);
    EXPECT_EQ(ack["body"]["status"].asInt(), 20299);
    // The camera counts as removed only when neither the unsynced nor the synced list holds it.
    ASSERT_TRUE(testutil::waitFor([&] {
        return cameras().findUnsyncedDevice("cam-m") == nullptr &&
               cameras().findSyncedDevice("cam-m") == nullptr;
    }));
    // Stops the gateway's MQTT client while the broker is still running.
    mqtt.stop();
}

// A camera nobody configured is answered 1012 at the client's port.
TEST_F(LocalLiveView, UnknownCameraIsAnsweredAtTheClientsPort) {
    // Port 9 in cuSdp is never used, because the answer goes to the client's own port and no video
    // is sent for an unknown camera.
    ASSERT_TRUE(client_.sendTo(signalPort_, request("startRealPlay", "u1", 9)));
    Json::Value reply = answer("u1");
    ASSERT_TRUE(reply.isObject());
    EXPECT_EQ(reply["resultCode"].asInt(), 1012);
}

}  // namespace

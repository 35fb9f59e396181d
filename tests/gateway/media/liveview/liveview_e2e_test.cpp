// The road of one live-view request, end to end on 127.0.0.1: a loopback server plays the cloud (or a
// request is posted as local signalling would), the gateway's manager, workers and sessions open the
// RTSP test camera, and the viewer (a libnice client or a plain UDP port) hands the RTP to ffmpeg.

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/cloud/cloud_signal.h"
#include "fixtures/cloud_login.h"
#include "fixtures/cloud_server.h"
#include "fixtures/ffmpeg_rtp_sink.h"
#include "fixtures/raw_sqlite.h"
#include "gateway/core/database/db_fixture.h"
#include "holepunch/holepunch.h"
#include "ice_test_client.h"
#include "media/camera/video_device_manager.h"
#include "media/liveview/video_monitor_manager.h"
#include "media/session/media_result.h"
#include "rtsp_camera_process.h"

namespace {

using namespace std::chrono_literals;
using zvmg::JsonObject;
using zvmg::VideoMonitorManager;

const char* kCamera = "cam-1";
const char* kH264Media = "96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n";

// A UDP endpoint of ours on 127.0.0.1 that keeps what arrives: the requester's reply port, or a
// viewer's RTP port.
class Endpoint : public zvmg::IRecvNotify {
  public:
    Endpoint() {
        socket_ = std::make_shared<zvmg::UdpSocket>();
        if (socket_->open("127.0.0.1", 0) == 0) socket_->getLocalAddress();
        socket_->setRecvNotify(this);
    }
    ~Endpoint() override { socket_->setRecvNotify(nullptr); }

    void recvNotify(char* data, int len, char*, int) override {
        std::lock_guard lock(mutex_);
        texts_.emplace_back(data, static_cast<std::size_t>(len));
        cv_.notify_all();
    }
    int port() const { return socket_->getLocalPort(); }
    std::shared_ptr<zvmg::UdpSocket> socket() { return socket_; }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return texts_.size() >= n; });
    }
    // Replies (strict JSON) whose session id is `sessionId`.
    std::vector<Json::Value> replies(const std::string& sessionId) {
        std::lock_guard lock(mutex_);
        std::vector<Json::Value> out;
        for (auto& t : texts_) {
            Json::Value v = fixtures::CloudServer::parse(t);
            if (v.isObject() && v["data"][0]["sessionId"].asString() == sessionId) out.push_back(v);
        }
        return out;
    }
    Json::Value waitReply(const std::string& sessionId, int code, std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        do {
            for (auto& v : replies(sessionId))
                if (v["resultCode"].asInt() == code) return v;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < end);
        return Json::Value();
    }

  private:
    std::shared_ptr<zvmg::UdpSocket> socket_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> texts_;
};

class LiveView : public dbtest::GatewayDbTest {
  protected:
    void SetUp() override {
        dbtest::GatewayDbTest::SetUp();
        createTables();
        holepunch::Settings s;
        s.localAddresses = {"127.0.0.1"};
        s.negotiationTimeout = 10s;
        holepunch::setSettings(s);
        camera::Timings t;
        t.openTimeout = 4000ms;
        t.stallTimeout = 1000ms;
        camera::setDefaultTimings(t);
        ASSERT_TRUE(cam_.start());
        cameras().resetForTest();
        setCameraRecord();
        // Local answers go to our requester's port instead of 8995.
        zvmg::BaseMediaTalk::setDefaultPeerPort(requester_.port());
        mgr_ = std::make_unique<VideoMonitorManager>();
        mgr_->setUdpSocket(gatewaySocket_.socket());
        ASSERT_EQ(mgr_->start(), 0);
    }
    void TearDown() override {
        mgr_.reset();
        cameras().resetForTest();
        EXPECT_EQ(holepunch::sessionCount(), 0);
        dbtest::GatewayDbTest::TearDown();
    }

    static zvmg::VideoDeviceManager& cameras() { return zvmg::VideoDeviceManager::getInstance(); }

    // The camera as its configuration stores it; a changed camera gets a new record.
    void setCameraRecord() {
        auto r = std::make_shared<zvmg::DeviceTablePo>();
        r->setDevId(kCamera);
        r->setDevType("IPC");
        r->setDevIp("127.0.0.1");
        r->setMainRtspUri(cam_.url("/main"));
        r->setSubRtspUri(cam_.url("/sub"));
        cameras().removeSyncedDevice(kCamera);
        cameras().addSyncedDevice(kCamera, r);
    }

    // A request as local signalling hands it over.
    static std::unique_ptr<JsonObject> local(const std::string& cmd, const std::string& sessionId,
                                             const std::string& linkMode, int viewerPort,
                                             const std::string& sourceIp = "127.0.0.1",
                                             const std::string& deviceId = kCamera) {
        auto m = std::make_unique<JsonObject>();
        m->setHeadString("msgId", "m-" + sessionId);
        m->setHeadString("msgType", "req");
        m->setHeadString("cmd", cmd);
        m->setHeadString("from", "pc-1");
        m->setHeadString("to", "gw-1");
        m->setHeadString("reqType", "localType");
        m->setHeadString("sourceIp", sourceIp);
        m->setBodyString("deviceId", deviceId);
        m->setBodyString("sessionId", sessionId);
        m->setBodyString("linkMode", linkMode);
        m->setBodyString("cuSdp", "m=video 127.0.0.1 " + std::to_string(viewerPort));
        return m;
    }
    void start(const std::string& sessionId, const std::string& linkMode, Endpoint& viewer) {
        ASSERT_EQ(mgr_->postMsg(local("startRealPlay", sessionId, linkMode, viewer.port())), 0);
        Json::Value reply = requester_.waitReply(sessionId, 0);
        ASSERT_TRUE(reply.isObject()) << "no answer 0 for " << sessionId;
        EXPECT_EQ(reply["data"][0]["asuSdp"].asString().rfind("m=video 127.0.0.1 ", 0), 0u);
    }
    void stop(const std::string& sessionId, const std::string& linkMode,
              const std::string& sourceIp = "127.0.0.1") {
        ASSERT_EQ(mgr_->postMsg(local("stopRealPlay", sessionId, linkMode, 0, sourceIp)), 0);
    }
    // RTP keeps arriving at the viewer (it grows by at least `packets` within the time).
    static bool flowing(Endpoint& viewer, std::size_t packets = 20, std::chrono::milliseconds within = 5s) {
        return viewer.waitCount(viewer.count() + packets, within);
    }
    static bool quiet(Endpoint& viewer) {
        std::this_thread::sleep_for(300ms);  // packets already on their way
        std::size_t before = viewer.count();
        std::this_thread::sleep_for(400ms);
        return viewer.count() == before;
    }

    testutil::TempDir work_;
    fixture::RtspCamera cam_;
    Endpoint requester_;      // the requester's reply port
    Endpoint gatewaySocket_;  // the gateway's local signalling socket (only sends here)
    std::unique_ptr<VideoMonitorManager> mgr_;
};

using fixtures::framemd5Frames;

int decodedFrames(const std::string& md5, const std::string& frameBytes) {
    std::istringstream lines(testutil::readFile(md5));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        EXPECT_NE(line.find(" " + frameBytes + ","), std::string::npos) << line;
        ++n;
    }
    return n;
}

// The cloud's "startRealPlay" with a libnice viewer's SDP: answer with the gateway's SDP, ICE, 50
// frames decoded at 640x360 from the main stream; "stopRealPlay" ends the media and the ICE session.
TEST_F(LiveView, InternetViewerDecodesTheMainStreamUntilStopped) {
    fixtures::CloudServer server;
    zvmg::CloudSignal cloud;
    zvmg::CloudSignal::Managers managers;
    managers.liveView = mgr_.get();
    ASSERT_TRUE(fixtures::loginToLoopbackCloud(cloud, server, managers));

    fixtures::IceTestClient client(1);
    const std::string offer = client.localSdp();
    ASSERT_FALSE(offer.empty());
    Json::Value req;
    req["msgId"] = "m-1";
    req["msgType"] = "req";
    req["cmd"] = "startRealPlay";
    req["from"] = "cu-1";
    req["to"] = "gw-1";
    req["data"][0]["deviceId"] = kCamera;
    req["data"][0]["sessionId"] = "s-cloud";
    req["data"][0]["linkMode"] = "0";
    req["data"][0]["cuSdp"] = offer;
    ASSERT_TRUE(server.send(0, Json::writeString(Json::StreamWriterBuilder(), req)));

    ASSERT_TRUE(server.waitMessages(0, "startRealPlay", 1, 10s));
    Json::Value reply = server.messages(0, "startRealPlay").at(0);
    ASSERT_TRUE(reply.isObject()) << "the answer is not one JSON object";
    EXPECT_EQ(reply["msgType"].asString(), "resp");
    EXPECT_EQ(reply["resultCode"].asInt(), 0);
    EXPECT_EQ(reply["to"].asString(), "cu-1");
    EXPECT_EQ(reply["data"][0]["deviceId"].asString(), kCamera);
    const std::string answer = reply["data"][0]["asuSdp"].asString();
    ASSERT_NE(answer.find("m=video"), std::string::npos);
    ASSERT_GT(client.setRemoteSdp(answer), 0);
    ASSERT_TRUE(client.waitReady(10s));

    // The viewer hands what ICE delivers to ffmpeg.
    const std::string md5 = work_.file("internet.md5");
    fixtures::FfmpegRtpSink sink(work_.path(), "video", kH264Media,
                                 {"-frames:v", "50", "-f", "framemd5", md5});
    const std::uint16_t port = sink.start();
    ASSERT_NE(port, 0);
    std::atomic<bool> forwarding{true};
    std::thread forward([&] {
        fixtures::LoopbackSender out(port);
        std::size_t sent = 0;
        while (forwarding) {
            auto packets = client.received(1);
            for (; sent < packets.size(); ++sent) out.send(packets[sent].data(), packets[sent].size());
            std::this_thread::sleep_for(2ms);
        }
    });
    bool decoded = testutil::waitFor([&] { return framemd5Frames(md5) >= 50; }, 20s);
    forwarding = false;
    forward.join();
    sink.finish();
    ASSERT_TRUE(decoded) << "ffmpeg decoded " << framemd5Frames(md5) << " frames";
    EXPECT_EQ(decodedFrames(md5, "345600"), 50);  // 640x360, 4:2:0

    Json::Value stopReq = req;
    stopReq["cmd"] = "stopRealPlay";
    stopReq["data"][0].removeMember("cuSdp");
    ASSERT_TRUE(server.send(0, Json::writeString(Json::StreamWriterBuilder(), stopReq)));
    ASSERT_TRUE(testutil::waitFor([&] {
        auto m = mgr_->findMainMonitor(kCamera);
        return m && m->peerEnginesEmpty() && !m->findRequest("s-cloud");
    }));
    EXPECT_EQ(holepunch::sessionCount(), 0);
    std::size_t before = client.received(1).size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(client.received(1).size(), before);
    // A main stream keeps running after its last viewer.
    EXPECT_TRUE(mgr_->findMainMonitor(kCamera)->playing());
    EXPECT_EQ(server.messages(0, "startRealPlay").size(), 1u);  // a stop is not answered
    cloud.stop();
}

// A local "startRealPlay" naming "m=video 127.0.0.1 <port>": the answer goes to the requester's address
// at the reply port, and ffmpeg decodes the sub stream at that port.
TEST_F(LiveView, LocalViewerDecodesTheSubStreamAtItsPort) {
    const std::string md5 = work_.file("local.md5");
    fixtures::FfmpegRtpSink sink(work_.path(), "video", kH264Media,
                                 {"-frames:v", "50", "-f", "framemd5", md5});
    const std::uint16_t port = sink.start();
    ASSERT_NE(port, 0);
    ASSERT_EQ(mgr_->postMsg(local("startRealPlay", "s-local", "1", port)), 0);
    Json::Value reply = requester_.waitReply("s-local", 0);
    ASSERT_TRUE(reply.isObject());
    EXPECT_EQ(reply["from"].asString(), "gw-1");
    EXPECT_EQ(reply["to"].asString(), "pc-1");
    EXPECT_EQ(reply["data"][0]["asuSdp"].asString().rfind("m=video 127.0.0.1 ", 0), 0u);
    bool decoded = testutil::waitFor([&] { return framemd5Frames(md5) >= 50; }, 20s);
    sink.finish();
    ASSERT_TRUE(decoded) << "ffmpeg decoded " << framemd5Frames(md5) << " frames";
    EXPECT_EQ(decodedFrames(md5, "86400"), 50);  // 320x180, 4:2:0

    stop("s-local", "1");
    ASSERT_TRUE(testutil::waitFor([&] { return !mgr_->findSubMonitor(kCamera)->playing(); }));
    EXPECT_FALSE(mgr_->findSubMonitor(kCamera)->findRequest("s-local"));
}

// Two viewers of one sub stream: a stop from another address is refused; stopping one leaves the other
// running; stopping the last stops the camera stream. A main stream stays open after its last viewer.
TEST_F(LiveView, SubStreamStopsWithItsLastViewerMainStreamStaysOpen) {
    Endpoint a, b, c, m;
    start("s-a", "1", a);
    start("s-b", "1", b);
    auto sub = mgr_->findSubMonitor(kCamera);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(flowing(a));
    ASSERT_TRUE(flowing(b));
    const std::uint64_t packed = sub->framesPacked();

    stop("s-a", "1", "127.0.0.2");  // not the requester of s-a
    start("s-c", "1", c);           // handled after that stop on the camera's worker
    EXPECT_TRUE(sub->findRequest("s-a"));
    ASSERT_TRUE(flowing(a));
    ASSERT_TRUE(flowing(c));

    stop("s-a", "1");
    stop("s-c", "1");
    ASSERT_TRUE(testutil::waitFor([&] { return !sub->findRequest("s-a") && !sub->findRequest("s-c"); }));
    EXPECT_TRUE(quiet(a));
    ASSERT_TRUE(flowing(b));
    EXPECT_TRUE(sub->playing());
    EXPECT_GT(sub->framesPacked(), packed);  // each frame packed once for all viewers

    stop("s-b", "1");
    ASSERT_TRUE(testutil::waitFor([&] { return !sub->playing(); }));
    EXPECT_TRUE(quiet(b));
    EXPECT_TRUE(sub->localPeerEnginesEmpty());

    start("s-m", "0", m);
    auto mainStream = mgr_->findMainMonitor(kCamera);
    ASSERT_TRUE(mainStream);
    ASSERT_TRUE(flowing(m));
    stop("s-m", "0");
    ASSERT_TRUE(testutil::waitFor([&] { return !mainStream->findRequest("s-m"); }));
    EXPECT_TRUE(quiet(m));
    EXPECT_TRUE(mainStream->playing());
    EXPECT_TRUE(mainStream->hasCamera());
}

// The camera dies: every stored request is answered 1006 and the sessions stay; once the camera is
// back (a new address, as its configuration changes it), the next start opens the stream again.
TEST_F(LiveView, CameraKilledAnswers1006AndTheNextStartReopens) {
    Endpoint a, b, c;
    start("s-a", "1", a);
    start("s-b", "1", b);
    ASSERT_TRUE(flowing(a));
    auto sub = mgr_->findSubMonitor(kCamera);

    cam_.stop();
    for (const char* id : {"s-a", "s-b"}) {
        Json::Value lost = requester_.waitReply(id, zvmg::MEDIA_RESULT_STREAM_LOST);
        ASSERT_TRUE(lost.isObject()) << id;
        EXPECT_EQ(lost["data"][0]["asuSdp"].asString(), "");
    }
    EXPECT_FALSE(sub->playing());
    EXPECT_TRUE(sub->findRequest("s-a"));  // sessions stay

    ASSERT_TRUE(cam_.start());
    setCameraRecord();
    mgr_->closeMonitorDevice(kCamera, 1);  // what the camera manager does on a changed camera
    start("s-c", "1", c);
    ASSERT_TRUE(flowing(c));
    ASSERT_TRUE(flowing(a));  // the stored viewers get the stream again
    EXPECT_TRUE(sub->playing());
}

// A start for a camera nobody configured is answered 1012 at once; no worker learns its id.
TEST_F(LiveView, UnknownCameraIsAnswered1012WithoutAWorkerEntry) {
    EXPECT_EQ(mgr_->postMsg(local("startRealPlay", "s-x", "1", 9, "127.0.0.1", "no-such-camera")), -3);
    Json::Value reply = requester_.waitReply("s-x", zvmg::MEDIA_RESULT_UNKNOWN_DEVICE);
    ASSERT_TRUE(reply.isObject());
    EXPECT_EQ(reply["data"][0]["deviceId"].asString(), "no-such-camera");
    int registered = 0;
    for (int s = 0; s < zvmg::MsgWorkerPool::kWorkers; ++s) registered += mgr_->workers().deviceIdCount(s);
    EXPECT_EQ(registered, 0);
    EXPECT_FALSE(mgr_->findSubMonitor("no-such-camera"));

    // Ids the tables cannot hold (a control character, NUL included) are refused before anything, and
    // not answered as an unknown camera.
    EXPECT_EQ(mgr_->postMsg(local("startRealPlay", "s-y", "1", 9, "127.0.0.1", std::string("cam\0x", 5))),
              -1);
    EXPECT_EQ(mgr_->postMsg(local("startRealPlay", "s\n", "1", 9, "127.0.0.1", kCamera)), -1);
}

// The cloud connection as the sessions see it: keeps every text handed to it.
class CloudCapture : public zvmg::ISend {
  public:
    int sendData(const char* data, int len, const char*, int) override {
        std::lock_guard lock(mutex_);
        texts_.emplace_back(data, static_cast<std::size_t>(len));
        return 0;
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// An internet session whose ICE side cannot start (no server parameters to read) is answered 1011 over
// the cloud connection and forgotten: no request, no engine, no ICE session stays behind, and the camera
// is not opened for it.
TEST_F(LiveView, FailedIceStartIsAnswered1011AndForgotten) {
    testutil::RawSqlite db(dbPath());
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(db.exec("DELETE FROM tb_param"), 0);
    auto cloud = std::make_shared<CloudCapture>();
    mgr_->setTcpClient(cloud);

    auto req = local("startRealPlay", "s-ice", "0", 9);
    req->setHeadString("reqType", "cloudType");
    req->setBodyString("cuSdp", "v=0\r\nm=video 9 ICE/SDP\r\n");
    ASSERT_EQ(mgr_->postMsg(std::move(req)), 0);

    Json::Value reply;
    ASSERT_TRUE(testutil::waitFor([&] {
        for (const std::string& text : cloud->texts()) {
            Json::Value v;
            std::string errors;
            std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
            if (reader->parse(text.data(), text.data() + text.size(), &v, &errors) &&
                v["data"][0]["sessionId"].asString() == "s-ice")
                reply = v;
        }
        return reply.isObject();
    })) << "no answer for s-ice";
    EXPECT_EQ(reply["resultCode"].asInt(), zvmg::MEDIA_RESULT_OPEN_FAILED);
    EXPECT_EQ(reply["data"][0]["asuSdp"].asString(), "");
    ASSERT_TRUE(testutil::waitFor([&] {
        auto m = mgr_->findMainMonitor(kCamera);
        return !m || (m->peerEnginesEmpty() && !m->findRequest("s-ice"));
    }));
    EXPECT_EQ(holepunch::sessionCount(), 0);
    auto m = mgr_->findMainMonitor(kCamera);
    EXPECT_FALSE(m && m->playing());
    EXPECT_EQ(cloud->texts().size(), 1u);
}

}  // namespace

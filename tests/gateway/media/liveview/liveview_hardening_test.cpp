// Live view under hostile or unlucky input, on 127.0.0.1 with real peers (RTSP test cameras, libnice
// viewers, ffmpeg): more sessions than descriptors allow, secrets in received texts, floods of long or
// unknown ids, a camera failing after the viewer's engine started, a session id taken over by another
// requester, and a camera whose stream address changes while viewers watch.

#include <gtest/gtest.h>
#include <json/json.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/cloud/cloud_signal.h"
#include "fixtures/cloud_login.h"
#include "fixtures/cloud_server.h"
#include "fixtures/ffmpeg_rtp_sink.h"
#include "fixtures/log_capture.h"
#include "gateway/core/database/db_fixture.h"
#include "holepunch/holepunch.h"
#include "ice_test_client.h"
#include "media/camera/video_device_manager.h"
#include "media/liveview/video_monitor_manager.h"
#include "media/session/media_result.h"
#include "media/session/media_session_limit.h"
#include "rtsp_camera_process.h"

namespace {

using namespace std::chrono_literals;
using zvmg::JsonObject;
using zvmg::VideoMonitorManager;

const char* kCamera = "cam-1";
const char* kH264Media = "96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n";

Json::Value parseJson(const std::string& text) {
    Json::Value v;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value();
    return v;
}

// Every text sent to one requester: the cloud connection as the sessions see it, or a UDP port.
class Texts {
  public:
    void add(std::string text) {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
    }
    // Result codes answered to one session id, in order.
    std::vector<int> codes(const std::string& sessionId) {
        std::lock_guard lock(mutex_);
        std::vector<int> out;
        for (const auto& t : texts_) {
            Json::Value v = parseJson(t);
            if (v.isObject() && v["data"][0]["sessionId"].asString() == sessionId)
                out.push_back(v["resultCode"].asInt());
        }
        return out;
    }
    int count(int code) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& t : texts_) n += parseJson(t)["resultCode"].asInt() == code;
        return n;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

class CloudCapture : public zvmg::ISend {
  public:
    int sendData(const char* data, int len, const char*, int) override {
        texts.add(std::string(data, static_cast<std::size_t>(len)));
        return 0;
    }
    Texts texts;
};

// A UDP port of ours on 127.0.0.1: the local requester's reply port, or a viewer's RTP port.
class Port : public zvmg::IRecvNotify {
  public:
    Port() {
        socket_ = std::make_shared<zvmg::UdpSocket>();
        if (socket_->open("127.0.0.1", 0) == 0) socket_->getLocalAddress();
        socket_->setRecvNotify(this);
    }
    ~Port() override { socket_->setRecvNotify(nullptr); }
    void recvNotify(char* data, int len, char*, int) override {
        ++packets;
        texts.add(std::string(data, static_cast<std::size_t>(len)));
    }
    int port() const { return socket_->getLocalPort(); }
    std::shared_ptr<zvmg::UdpSocket> socket() { return socket_; }
    bool flowing(std::size_t more = 20, std::chrono::milliseconds within = 5s) {
        const std::size_t target = packets + more;
        return testutil::waitFor([&] { return packets >= target; }, within);
    }

    std::atomic<std::size_t> packets{0};
    Texts texts;

  private:
    std::shared_ptr<zvmg::UdpSocket> socket_;
};

long vmRssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Threads of this process whose name starts with `prefix`.

class Hardening : public dbtest::GatewayDbTest {
  protected:
    void SetUp() override {
        dbtest::GatewayDbTest::SetUp();
        createTables();
        // The server parameters' row, which internet sessions read (no STUN or TURN server in it).
        JsonObject params;
        params.setBodyString("nodeId", "gw-1");
        params.setBodyString("signalServerIP", "127.0.0.1");
        params.setBodyInt("signalServerPort", 9);
        ASSERT_EQ(zvmg::ParamManager::getInstance().setServerParams(&params), 0);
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
        setCamera(cam_.url("/main"), cam_.url("/sub"));
        zvmg::BaseMediaTalk::setDefaultPeerPort(requester_.port());
        mgr_ = std::make_unique<VideoMonitorManager>();
        mgr_->setUdpSocket(gatewaySocket_.socket());
        mgr_->setTcpClient(cloud_);
        ASSERT_EQ(mgr_->start(), 0);
    }
    void TearDown() override {
        mgr_.reset();
        cameras().resetForTest();
        zvmg::MediaSessionLimit::setMax(0);
        EXPECT_EQ(holepunch::sessionCount(), 0);
        EXPECT_EQ(zvmg::MediaSessionLimit::active(), 0);
        dbtest::GatewayDbTest::TearDown();
    }

    static zvmg::VideoDeviceManager& cameras() { return zvmg::VideoDeviceManager::getInstance(); }

    // The camera as a "cameraConfig" stores it (row and map).
    static void setCamera(const std::string& mainUri, const std::string& subUri) {
        JsonObject config;
        config.setBodyString("cameraId", kCamera);
        config.setBodyString("cameraIP", "127.0.0.1");
        config.setBodyInt("cameraPort", 554);
        config.setBodyString("mainRtspUri", mainUri);
        config.setBodyString("subRtspUri", subUri);
        cameras().addDevice(&config);
    }

    static std::unique_ptr<JsonObject> request(const std::string& cmd, const std::string& sessionId,
                                               const std::string& linkMode, const std::string& cuSdp,
                                               const std::string& reqType = "localType",
                                               const std::string& sourceIp = "127.0.0.1",
                                               const std::string& deviceId = kCamera) {
        auto m = std::make_unique<JsonObject>();
        m->setHeadString("msgId", "m-" + sessionId.substr(0, 16));
        m->setHeadString("msgType", "req");
        m->setHeadString("cmd", cmd);
        m->setHeadString("from", "pc-1");
        m->setHeadString("to", "gw-1");
        m->setHeadString("reqType", reqType);
        m->setHeadString("sourceIp", sourceIp);
        m->setBodyString("deviceId", deviceId);
        m->setBodyString("sessionId", sessionId);
        m->setBodyString("linkMode", linkMode);
        m->setBodyString("cuSdp", cuSdp);
        return m;
    }
    static std::string localSdp(int port) { return "m=video 127.0.0.1 " + std::to_string(port); }
    // A viewer's ICE offer whose candidate never answers (a UDP port nobody reads).
    static std::string silentOffer() {
        return "v=0\nm=video 9 ICE/SDP\nc=IN IP4 127.0.0.1\na=ice-ufrag:abcd\n"
               "a=ice-pwd:silentviewerpassword0123\na=candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host\n";
    }

    fixture::RtspCamera cam_;
    Port requester_;
    Port gatewaySocket_;
    std::shared_ptr<CloudCapture> cloud_ = std::make_shared<CloudCapture>();
    std::unique_ptr<VideoMonitorManager> mgr_;
};

// With the descriptor limit lowered to 256, the derived limit is 16 media sessions: of 100 internet
// starts (viewers that never answer) and 10 local ones, the first 16 get their engines and every other
// one is answered 1011, the process stays up, and the ICE sessions share the two loop threads.
TEST_F(Hardening, SessionsBeyondTheDescriptorBudgetAreAnswered1011) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    const int cap = zvmg::MediaSessionLimit::max();
    EXPECT_EQ(cap, (256 - zvmg::MediaSessionLimit::kReservedDescriptors) /
                       zvmg::MediaSessionLimit::kDescriptorsPerSession);

    constexpr int kCloud = 100;
    constexpr int kLocal = 10;
    for (int i = 0; i < kCloud; ++i)
        ASSERT_EQ(mgr_->postMsg(
                      request("startRealPlay", "c-" + std::to_string(i), "1", silentOffer(), "cloudType")),
                  0);
    Port viewer;
    for (int i = 0; i < kLocal; ++i)
        ASSERT_EQ(
            mgr_->postMsg(request("startRealPlay", "l-" + std::to_string(i), "1", localSdp(viewer.port()))),
            0);
    ASSERT_TRUE(testutil::waitFor(
        [&] { return requester_.texts.count(zvmg::MEDIA_RESULT_OPEN_FAILED) == kLocal; }, 30s))
        << requester_.texts.count(zvmg::MEDIA_RESULT_OPEN_FAILED);
    ASSERT_TRUE(testutil::waitFor(
        [&] { return cloud_->texts.count(zvmg::MEDIA_RESULT_OPEN_FAILED) == kCloud - cap; }, 30s))
        << cloud_->texts.count(zvmg::MEDIA_RESULT_OPEN_FAILED);
    EXPECT_EQ(zvmg::MediaSessionLimit::active(), cap);
    EXPECT_EQ(holepunch::sessionCount(), cap);
    ASSERT_TRUE(testutil::waitFor([&] { return cloud_->texts.count(0) == cap; }, 10s));
    for (int i = 0; i < cap; ++i)
        EXPECT_EQ(cloud_->texts.codes("c-" + std::to_string(i)), std::vector<int>{zvmg::MEDIA_RESULT_OK});
    // The pool's threads, not one per session (counted before any session closed: GLib's helper threads,
    // started later from a loop thread, inherit its name).
    EXPECT_EQ(holepunch::loopThreadCount(), 2);
    EXPECT_EQ(testutil::threadsNamed("ice-loop-"), 2);
    auto sub = mgr_->findSubMonitor(kCamera);
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->playing());

    // A place freed is a place taken again.
    ASSERT_EQ(mgr_->postMsg(request("stopRealPlay", "c-0", "1", "", "cloudType")), 0);
    ASSERT_TRUE(testutil::waitFor([&] { return zvmg::MediaSessionLimit::active() == cap - 1; }));
    ASSERT_EQ(mgr_->postMsg(request("startRealPlay", "c-again", "1", silentOffer(), "cloudType")), 0);
    ASSERT_TRUE(testutil::waitFor(
        [&] { return cloud_->texts.codes("c-again") == std::vector<int>{zvmg::MEDIA_RESULT_OK}; }));
}

// Texts with secrets reach the log only without them: a cloud "startRealPlay" whose client SDP holds
// an ICE password, a message whose camera password holds the frame end "$" (so it arrives in two
// pieces), the gateway's own SDP as it answers and as the ICE library makes it.
TEST_F(Hardening, SecretsNeverReachTheLog) {
    testutil::LogCapture log;
    fixtures::CloudServer server;
    zvmg::CloudSignal cloud;
    zvmg::CloudSignal::Managers managers;
    managers.liveView = mgr_.get();
    ASSERT_TRUE(fixtures::loginToLoopbackCloud(cloud, server, managers));

    fixtures::IceTestClient client(1);
    std::string offer = client.localSdp();
    ASSERT_FALSE(offer.empty());
    const auto pwdAt = offer.find("a=ice-pwd:");
    ASSERT_NE(pwdAt, std::string::npos);
    const std::string clientPwd = offer.substr(pwdAt + 10, offer.find_first_of("\r\n", pwdAt) - pwdAt - 10);
    ASSERT_GE(clientPwd.size(), 8u);

    Json::Value req;
    req["msgId"] = "m-1";
    req["msgType"] = "req";
    req["cmd"] = "startRealPlay";
    req["from"] = "cu-1";
    req["to"] = "gw-1";
    req["data"][0]["deviceId"] = kCamera;
    req["data"][0]["sessionId"] = "s-cloud";
    req["data"][0]["linkMode"] = "1";
    req["data"][0]["cuSdp"] = offer;
    ASSERT_TRUE(server.send(0, Json::writeString(Json::StreamWriterBuilder(), req)));
    // Written by hand: the password's "$" ends the frame inside the value.
    const std::string cut =
        R"({"msgId":"m-2","msgType":"req","cmd":"cameraConfig","data":[{"cameraId":"x","cameraPassword":"head-of-secret$tail-of-secret","nested":{"MyApiSecret":"deep-secret-value","list":[{"sipclientpwd":"list-secret"}]}}]})";
    ASSERT_TRUE(server.send(0, cut));
    const std::string whole =
        R"({"msgId":"m-3","msgType":"req","cmd":"heartBeat","data":[{"turnServerPassword":"turn-secret","ossServerKey":"oss-key-secret","ossServerSecret":"oss-secret","devPwd":"dev-secret","note":"a=ice-pwd:inline-secret\nnext"}]})";
    ASSERT_TRUE(server.send(0, whole));

    ASSERT_TRUE(server.waitMessages(0, "startRealPlay", 1, 10s));
    const std::string answer = server.messages(0, "startRealPlay").at(0)["data"][0]["asuSdp"].asString();
    const auto gwAt = answer.find("a=ice-pwd:");
    ASSERT_NE(gwAt, std::string::npos);
    const std::string gatewayPwd = answer.substr(gwAt + 10, answer.find_first_of("\r\n", gwAt) - gwAt - 10);
    ASSERT_GE(gatewayPwd.size(), 8u);
    ASSERT_GT(client.setRemoteSdp(answer), 0);
    ASSERT_TRUE(client.waitReady(10s));
    ASSERT_TRUE(testutil::waitFor([&] { return log.contains("cmd\":\"heartBeat"); }));

    const std::vector<std::string> secrets = {clientPwd,        gatewayPwd,          "head-of-secret",
                                              "tail-of-secret", "deep-secret-value", "list-secret",
                                              "turn-secret",    "oss-key-secret",    "oss-secret",
                                              "dev-secret",     "inline-secret"};
    for (const auto& line : log.lines())
        for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << s << " in: " << line;
    // What was logged: the parsed texts with the secrets' places kept, the cut pieces by length only.
    EXPECT_TRUE(log.contains(R"("turnServerPassword":"***")"));
    EXPECT_TRUE(log.contains(R"("devPwd":"***")"));
    EXPECT_TRUE(log.contains(R"(a=ice-pwd:***)"));
    EXPECT_GE(log.count("bytes, not JSON>"), 2);
    EXPECT_TRUE(log.contains("Local SDP = "));  // the gateway's SDP was logged, without its password
    cloud.stop();
}

// Floods with ids nobody configured or longer than the tables hold keep nothing, and a burst of 1,000
// viewer sessions (each request carrying a 100 KB SDP) gives its memory back once it is over.
TEST_F(Hardening, FloodsAndBurstsLeaveNoMemoryBehind) {
    testutil::LogCapture log;
    Port viewer;
    // Warm-up: one wave as below, so the figures before and after see the same threads and arenas.
    auto wave = [&](int from, int n, const std::string& pad) {
        for (int i = from; i < from + n; ++i)
            ASSERT_EQ(mgr_->postMsg(request("startRealPlay", "b-" + std::to_string(i), "1",
                                            localSdp(viewer.port()) + "\n" + pad)),
                      0);
        ASSERT_TRUE(testutil::waitFor([&] { return requester_.texts.count(0) >= from + n; }, 20s));
        for (int i = from; i < from + n; ++i)
            ASSERT_EQ(mgr_->postMsg(request("stopRealPlay", "b-" + std::to_string(i), "1", "")), 0);
        ASSERT_TRUE(testutil::waitFor([&] { return zvmg::MediaSessionLimit::active() == 0; }, 20s));
    };
    const std::string pad(100 * 1024, 'x');
    wave(0, 50, pad);
    malloc_trim(0);
    const long before = vmRssKb();
    ASSERT_GT(before, 0);

    const std::string longId(100 * 1024, 'L');
    for (int i = 0; i < 1000; ++i) {
        const std::string unknown = longId + std::to_string(i);
        EXPECT_EQ(mgr_->postMsg(
                      request("stopRealPlay", "s-" + std::to_string(i), "1", "", "cloudType", "", unknown)),
                  -1);
        EXPECT_EQ(mgr_->postMsg(request("stopRealPlay", "s-" + std::to_string(i), "1", "", "cloudType", "",
                                        "unknown-" + std::to_string(i))),
                  -3);
        EXPECT_EQ(mgr_->postMsg(request("startRealPlay", longId + std::to_string(i), "1", "")), -1);
    }
    for (int w = 0; w < 20; ++w) wave(50 + w * 50, 50, pad);
    ASSERT_TRUE(testutil::waitFor([&] { return !mgr_->findSubMonitor(kCamera)->playing(); }));

    int registered = 0;
    for (int s = 0; s < zvmg::MsgWorkerPool::kWorkers; ++s) registered += mgr_->workers().deviceIdCount(s);
    EXPECT_EQ(registered, 1);  // only the known camera
    EXPECT_TRUE(log.contains("refused: deviceId of 102"));
    EXPECT_TRUE(log.contains("for unknown video device unknown-0 dropped"));
    const long after = vmRssKb();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep freed memory (quarantine, shadow): only the plain build measures.
    (void)after;
#else
    EXPECT_LT(after - before, 20 * 1024) << "VmRSS " << before << " kB before, " << after << " kB after";
#endif
}

// The camera cannot be started once the viewer's engine is made (its stream address refuses): the
// viewer is answered 1011 and then 1004, never 0 after the failure, and its session is forgotten.
TEST_F(Hardening, CameraFailingAfterTheEngineAnswers1011Then1004) {
    setCamera(cam_.url("/main"), "rtsp://127.0.0.1:9/none");  // nothing listens on port 9

    fixtures::IceTestClient client(1);
    const std::string offer = client.localSdp();
    ASSERT_FALSE(offer.empty());
    ASSERT_EQ(mgr_->postMsg(request("startRealPlay", "s-cloud", "1", offer, "cloudType")), 0);
    ASSERT_TRUE(testutil::waitFor([&] {
        auto codes = cloud_->texts.codes("s-cloud");
        return codes.size() >= 2 && codes.back() == 1004;
    })) << cloud_->texts.size();
    std::vector<int> codes = cloud_->texts.codes("s-cloud");
    if (!codes.empty() && codes.front() == 0) codes.erase(codes.begin());  // the SDP may come first
    EXPECT_EQ(codes, (std::vector<int>{zvmg::MEDIA_RESULT_OPEN_FAILED, zvmg::MEDIA_RESULT_ENDED}));

    Port viewer;
    ASSERT_EQ(mgr_->postMsg(request("startRealPlay", "s-local", "1", localSdp(viewer.port()))), 0);
    ASSERT_TRUE(testutil::waitFor([&] { return requester_.texts.codes("s-local").size() >= 3; }));
    EXPECT_EQ(
        requester_.texts.codes("s-local"),
        (std::vector<int>{zvmg::MEDIA_RESULT_OK, zvmg::MEDIA_RESULT_OPEN_FAILED, zvmg::MEDIA_RESULT_ENDED}));

    auto sub = mgr_->findSubMonitor(kCamera);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(
        testutil::waitFor([&] { return !sub->findRequest("s-cloud") && !sub->findRequest("s-local"); }));
    EXPECT_TRUE(sub->peerEnginesEmpty());
    EXPECT_TRUE(sub->localPeerEnginesEmpty());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cloud_->texts.codes("s-cloud").back(), 1004);
    EXPECT_EQ(holepunch::sessionCount(), 0);
}

// A start that reuses a running session id from another requester (the cloud, or another address) is
// refused with 1011, answered to that requester; the running viewer keeps its session and its video.
TEST_F(Hardening, RunningSessionIdFromAnotherRequesterIsRefused) {
    Port viewer;
    ASSERT_EQ(mgr_->postMsg(request("startRealPlay", "s-1", "1", localSdp(viewer.port()))), 0);
    ASSERT_TRUE(testutil::waitFor(
        [&] { return requester_.texts.codes("s-1") == std::vector<int>{zvmg::MEDIA_RESULT_OK}; }));
    ASSERT_TRUE(viewer.flowing());

    ASSERT_EQ(mgr_->postMsg(request("startRealPlay", "s-1", "1", silentOffer(), "cloudType")), 0);
    ASSERT_TRUE(testutil::waitFor(
        [&] { return cloud_->texts.codes("s-1") == std::vector<int>{zvmg::MEDIA_RESULT_OPEN_FAILED}; }));
    Port other;
    ASSERT_EQ(
        mgr_->postMsg(request("startRealPlay", "s-1", "1", localSdp(other.port()), "localType", "127.0.0.2")),
        0);
    auto sub = mgr_->findSubMonitor(kCamera);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(testutil::waitFor([&] { return sub->findLocalPeerEngine("s-1") != nullptr; }));
    std::this_thread::sleep_for(300ms);  // the refused start has been handled on the camera's worker
    EXPECT_TRUE(viewer.flowing());
    EXPECT_EQ(other.packets, 0u);
    EXPECT_EQ(sub->findRequest("s-1")->getHeadString("sourceIp"), "127.0.0.1");
    EXPECT_EQ(requester_.texts.codes("s-1"),
              std::vector<int>{zvmg::MEDIA_RESULT_OK});  // the viewer got nothing more
    EXPECT_EQ(holepunch::sessionCount(), 0);
}

// Frames in a framemd5 file of the given size (bytes of one decoded picture).
int framesOfSize(const std::string& md5, const std::string& frameBytes) {
    std::istringstream lines(testutil::readFile(md5));
    std::string line;
    int n = 0;
    while (std::getline(lines, line))
        n += !line.empty() && line[0] != '#' && line.find(" " + frameBytes + ",") != std::string::npos;
    return n;
}

// A "cameraConfig" that changes only the sub stream's RTSP address, to a second camera: the sub stream
// opens again there in place, its viewer keeps its session and ffmpeg decodes the new camera's pictures;
// the main stream and its viewer go on untouched.
TEST_F(Hardening, ChangedSubStreamAddressReopensOnlyThatStream) {
    testutil::LogCapture log;
    fixture::RtspCamera::Options big;
    big.width = 960;
    big.height = 540;
    fixture::RtspCamera second;
    ASSERT_TRUE(second.start(big));
    zvmg::VideoDeviceManager::getInstance().setLiveViewControl(
        {.reopenMonitorDevice = [this](const std::string& id, int s) { mgr_->reopenMonitorDevice(id, s); }});

    testutil::TempDir work;
    const std::string md5 = work.file("sub.md5");
    // Pictures as decoded (not scaled to the first size) and written out at once.
    fixtures::FfmpegRtpSink sink(work.path(), "video", kH264Media,
                                 {"-autoscale", "0", "-flush_packets", "1", "-f", "framemd5", md5});
    const std::uint16_t port = sink.start();
    ASSERT_NE(port, 0);
    ASSERT_EQ(mgr_->postMsg(request("startRealPlay", "s-sub", "1", localSdp(port))), 0);
    Port mainViewer;
    ASSERT_EQ(mgr_->postMsg(request("startRealPlay", "s-main", "0", localSdp(mainViewer.port()))), 0);
    ASSERT_TRUE(mainViewer.flowing());
    ASSERT_TRUE(testutil::waitFor([&] { return framesOfSize(md5, "86400") >= 25; }, 20s));  // 320x180

    setCamera(cam_.url("/main"), second.url("/sub"));
    // 480x270 pictures from the second camera, in the same session.
    ASSERT_TRUE(testutil::waitFor([&] { return framesOfSize(md5, "194400") >= 25; }, 20s))
        << testutil::readFile(md5).size();
    sink.finish();
    ASSERT_TRUE(mainViewer.flowing());
    auto sub = mgr_->findSubMonitor(kCamera);
    auto mainStream = mgr_->findMainMonitor(kCamera);
    EXPECT_TRUE(sub->findRequest("s-sub") && sub->findLocalPeerEngine("s-sub"));
    EXPECT_TRUE(mainStream->findRequest("s-main") && mainStream->findLocalPeerEngine("s-main"));
    EXPECT_EQ(log.count("opened again at its new address"), 1);
    EXPECT_EQ(requester_.texts.codes("s-sub"), std::vector<int>{zvmg::MEDIA_RESULT_OK});
    EXPECT_EQ(requester_.texts.codes("s-main"), std::vector<int>{zvmg::MEDIA_RESULT_OK});
}

}  // namespace

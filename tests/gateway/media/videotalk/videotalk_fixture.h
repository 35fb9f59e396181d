#pragma once
// A gateway's video-talk side on 127.0.0.1: the video-talk manager with its workers, local signalling on
// a free port, and a local client: a reply port, an audio port that decodes what arrives, and ffmpeg at
// its video port. Behind it a device: the intercom device simulator behind the intercom plug-in as talk
// device "door-1" (VideoTalkTest), or another (derive from VideoTalkGateway).

#include <arpa/inet.h>
#include <json/json.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/local/local_signal.h"
#include "fixtures/cloud_server.h"
#include "fixtures/ffmpeg_rtp_sink.h"
#include "gateway/media/talk/talk_fixture.h"
#include "intercom_sim_process.h"
#include "intercomtalk/protocol.h"
#include "media/rtp/g711.h"
#include "media/videotalk/video_talk_manager.h"

namespace vttest {

using namespace std::chrono_literals;

inline constexpr const char* kDevice = "door-1";
inline constexpr const char* kH264Media = "96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n";

// The frequency of a tone by its zero crossings (a clean tone gives two per period), 8 kHz samples.
inline double toneHz(const std::vector<short>& samples) {
    if (samples.size() < 800) return 0;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    return crossings / 2.0 / (static_cast<double>(samples.size()) / 8000.0);
}

// The same of A-law audio.
inline double toneHz(const std::string& alaw) {
    std::vector<short> samples;
    samples.reserve(alaw.size());
    for (char c : alaw) samples.push_back(zvmg::alaw2linear(static_cast<unsigned char>(c)));
    return toneHz(samples);
}

// The same of 16-bit PCM in host order.
inline double pcmToneHz(const std::string& pcm) {
    std::vector<short> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    return toneHz(samples);
}

// PCMA RTP of a tone, 20 ms a packet.
class ToneSender {
  public:
    explicit ToneSender(double hz) : hz_(hz) {}
    std::string next() {
        std::string p(12 + 160, '\0');
        p[0] = '\x80';
        p[1] = 8;
        p[2] = static_cast<char>(seq_ >> 8);
        p[3] = static_cast<char>(seq_ & 0xff);
        const std::uint32_t ts = seq_ * 160u;
        for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
        p[8] = 0x12;
        ++seq_;
        for (int i = 0; i < 160; ++i) {
            p[12 + i] = static_cast<char>(zvmg::linear2alaw(static_cast<short>(8000 * std::sin(phase_))));
            phase_ += 2 * M_PI * hz_ / 8000;
        }
        return p;
    }

  private:
    double hz_;
    double phase_ = 0;
    std::uint16_t seq_ = 0;
};

// A UDP port of ours on 127.0.0.1 that keeps every datagram.
class Port : public zvmg::IRecvNotify {
  public:
    Port() {
        socket_ = std::make_shared<zvmg::UdpSocket>();
        if (socket_->open("127.0.0.1", 0) == 0) socket_->getLocalAddress();
        socket_->setRecvNotify(this);
    }
    ~Port() override { socket_->setRecvNotify(nullptr); }
    void recvNotify(char* data, int len, char*, int) override {
        std::lock_guard lock(mutex_);
        got_.emplace_back(data, static_cast<std::size_t>(len));
        cv_.notify_all();
    }
    int port() const { return socket_->getLocalPort(); }
    std::shared_ptr<zvmg::UdpSocket> socket() { return socket_; }
    void sendTo(const std::string& data, int port) {
        socket_->sendData(data.data(), static_cast<int>(data.size()), "127.0.0.1", port);
    }
    std::vector<std::string> got() {
        std::lock_guard lock(mutex_);
        return got_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return got_.size();
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    }
    // The texts (strict JSON) of a session, in arrival order.
    std::vector<Json::Value> messages(const std::string& sessionId) {
        std::vector<Json::Value> out;
        for (auto& t : got()) {
            Json::Value v = fixtures::CloudServer::parse(t);
            if (v.isObject() && v["data"][0]["sessionId"].asString() == sessionId) out.push_back(v);
        }
        return out;
    }
    Json::Value waitMessage(const std::string& sessionId, const std::string& msgType, int code,
                            std::chrono::milliseconds timeout = 10s) {
        Json::Value found;
        testutil::waitFor(
            [&] {
                for (auto& v : messages(sessionId))
                    if (v["msgType"].asString() == msgType && (code < 0 || v["resultCode"].asInt() == code)) {
                        found = v;
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }
    // The A-law payloads of the RTP that arrived, in order.
    std::string alawPayloads() {
        std::string out;
        for (auto& p : got())
            if (p.size() > 12 && (static_cast<unsigned char>(p[1]) & 0x7f) == 8) out += p.substr(12);
        return out;
    }

  private:
    std::shared_ptr<zvmg::UdpSocket> socket_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> got_;
};

// ffmpeg at a client's video port: it decodes the H.264 that arrives and writes a checksum per frame.
class DecodingVideoPort {
  public:
    explicit DecodingVideoPort(const std::string& md5)
        : md5_(md5),
          sink_(std::filesystem::path(md5).parent_path().string(), "video", kH264Media,
                {"-frames:v", "20", "-f", "framemd5", md5}) {}
    std::uint16_t start() { return sink_.start(); }
    // True once ffmpeg has decoded 20 frames; ffmpeg is done either way.
    bool decoded20() {
        const bool ok = testutil::waitFor([&] { return fixtures::framemd5Frames(md5_) >= 20; }, 20s);
        sink_.finish();
        return ok;
    }
    int frames() const { return fixtures::framemd5Frames(md5_); }

  private:
    std::string md5_;
    fixtures::FfmpegRtpSink sink_;
};

inline int localSdpPort(const std::string& sdp, const std::string& kind) {
    const std::string key = "m=" + kind + " ";
    auto at = sdp.find(key);
    if (at == std::string::npos) return 0;
    auto space = sdp.find(' ', at + key.size());
    return space == std::string::npos ? 0 : std::atoi(sdp.c_str() + space + 1);
}

// The gateway's side of a video talk: the video-talk manager with its workers, local signalling on a
// free port and a local client. The device behind it and the file where the device records what it hears
// come from the derived fixture.
class VideoTalkGateway : public talktest::TalkTest {
  protected:
    void SetUp() override {
        TalkTest::SetUp();
        setUpDevices();
        if (HasFatalFailure()) return;

        zvmg::BaseMediaTalk::setDefaultPeerPort(replies_.port());
        zvmg::VideoTalkManager::Options o;
        o.session.silenceTimeout = silenceTimeout();
        talks_ = std::make_unique<zvmg::VideoTalkManager>(o);
        ASSERT_EQ(0, talks_->start());
        zvmg::VideoTalkManager* t = talks_.get();
        zvmg::VideoTalkLink::set({
            .postMsg = [t](std::unique_ptr<zvmg::JsonObject> m) { t->postMsg(std::move(m)); },
            .forwardToClient = [t](const zvmg::JsonObject& m,
                                   const std::string& ip) { t->forwardToClient(m, ip); },
            .deleteVideoTalk = [t](const std::string& id) { t->deleteVideoTalk(id); },
        });
        zvmg::BaseMediaTalk::setTalkDeviceIpLookup([](const std::string& id) -> std::string {
            auto d = mgr().findDevice(id);
            if (!d) d = sink().findTalkDevice(id);
            auto row = d ? d->getTableRow() : std::nullopt;
            return row ? row->getDevIp() : std::string();
        });
        zvmg::LocalSignal::Managers m;
        m.videoTalk = talks_.get();
        signal_.setManagers(m);
        for (int attempt = 0; attempt < 20 && signalPort_ == 0; ++attempt) {
            std::uint16_t port = 0;
            int fd = fixtures::bindLoopbackUdp(0, &port);
            close(fd);
            if (signal_.start("127.0.0.1", port) == 0) signalPort_ = port;
        }
        ASSERT_NE(0, signalPort_);
    }
    void TearDown() override {
        signal_.stop();
        signal_.setManagers({});
        zvmg::VideoTalkLink::set({});
        talks_.reset();
        zvmg::BaseMediaTalk::setTalkDeviceIpLookup(nullptr);
        tearDownDevices();
        TalkTest::TearDown();
    }
    virtual std::chrono::milliseconds silenceTimeout() const { return 15000ms; }
    // Starts the device's peer and configures the talk devices.
    virtual void setUpDevices() = 0;
    virtual void tearDownDevices() {}
    // The tone the device has recorded so far, and the frequency of a recording.
    virtual std::string heardFile() const = 0;
    virtual double heardHz(const std::string& recording) const = 0;
    // Where the simulator writes its packet times; none unless a derived fixture names a file.
    virtual std::string stampsFile() const { return {}; }

    // A local client's message, as it sends it to local signalling.
    static Json::Value request(const std::string& cmd, const std::string& sessionId,
                               const std::string& device = kDevice) {
        Json::Value v;
        v["msgId"] = "m-" + sessionId + "-" + cmd;
        v["msgType"] = "req";
        v["cmd"] = cmd;
        v["from"] = "pc-1";
        v["to"] = "gw-1";
        v["data"][0]["videoDeviceId"] = device;
        v["data"][0]["audioDeviceId"] = device;
        v["data"][0]["sessionId"] = sessionId;
        return v;
    }
    void sendSignal(const Json::Value& v) {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        client_.sendTo(Json::writeString(b, v), signalPort_);
    }
    void requestTalk(const std::string& sessionId, int videoPort, int audioPort,
                     const std::string& device = kDevice) {
        Json::Value v = request("reqVideoTalk", sessionId, device);
        v["data"][0]["cuSdp"] = "m=video 127.0.0.1 " + std::to_string(videoPort) + "\nm=audio 127.0.0.1 " +
                                std::to_string(audioPort);
        sendSignal(v);
    }
    void stopTalk(const std::string& sessionId, const std::string& device = kDevice) {
        sendSignal(request("stopVideoTalk", sessionId, device));
    }
    // The gateway's own request of a device's call, as the called computer receives it.
    Json::Value waitCall(std::size_t after) {
        Json::Value found;
        testutil::waitFor([&] {
            auto texts = replies_.got();
            for (std::size_t i = after; i < texts.size(); ++i) {
                Json::Value v = fixtures::CloudServer::parse(texts[i]);
                if (v.isObject() && v["msgType"].asString() == "req") {
                    found = v;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The called computer's answer to that request, with the ports where it takes the media.
    void answerCall(const Json::Value& req, int code, int videoPort, int audioPort) {
        Json::Value v;
        v["msgId"] = req["msgId"];
        v["msgType"] = "resp";
        v["cmd"] = "reqVideoTalk";
        v["from"] = req["to"];
        v["to"] = req["from"];
        v["resultCode"] = code;
        v["data"][0]["videoDeviceId"] = req["data"][0]["videoDeviceId"];
        v["data"][0]["audioDeviceId"] = req["data"][0]["audioDeviceId"];
        v["data"][0]["sessionId"] = req["data"][0]["sessionId"];
        v["data"][0]["cuSdp"] = "m=video 127.0.0.1 " + std::to_string(videoPort) + "\nm=audio 127.0.0.1 " +
                                std::to_string(audioPort);
        sendSignal(v);
    }
    // The client's 440 Hz tone, sent through `send`, reaches the device's recording as 440 Hz.
    void expectDeviceHears440(const std::function<void(const std::string&)>& send) {
        ToneSender tone(440);
        for (int i = 0; i < 60; ++i) {
            send(tone.next());
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(testutil::waitFor([&] { return testutil::readFile(heardFile()).size() >= 8000; }));
        EXPECT_NEAR(440, heardHz(testutil::readFile(heardFile())), 15);
    }
    std::shared_ptr<zvmg::VideoTalk> session(const std::string& device = kDevice) {
        return talks_->findVideoTalk(device);
    }
    bool idle(const std::string& device = kDevice) {
        auto s = session(device);
        return s && !s->isTalking() && s->currentSessionId().empty() && s->localPeerEnginesEmpty() &&
               s->peerEnginesEmpty();
    }

    Port replies_;  // the client's answer port (8995 in the field)
    Port client_;   // what the client sends signalling from
    zvmg::LocalSignal signal_;
    int signalPort_ = 0;
    std::unique_ptr<zvmg::VideoTalkManager> talks_;
};

// The gateway's side with the intercom device simulator behind the intercom plug-in as "door-1".
class VideoTalkTest : public VideoTalkGateway {
  protected:
    void setUpDevices() override {
        ASSERT_TRUE(fixture::makeIntercomClip(dir_.file("clip.h264")));
        ASSERT_TRUE(sim_.start(kDevice, dir_.file("clip.h264"), heardFile(), stampsFile(), deviceIp()));
        install(ZV_PLUGIN_INTERCOM, "libIntercomTalk.so");
        testutil::writeFile(dir_.file(intercom::kSettingsFile),
                            "[intercom]\ncontrol_port=" + std::to_string(sim_.port()) + "\nanswer_ms=1500\n");
        zvmg::JsonObject cfg = talkConfig(kDevice, "ZVOR_LINUX_SDK", deviceIp());
        mgr().addTalkDevice(&cfg);
        ASSERT_NE(nullptr, mgr().findDevice(kDevice));
    }
    void tearDownDevices() override { sim_.stop(); }
    // The device's address: any of 127.0.0.0/8.
    virtual std::string deviceIp() const { return "127.0.0.1"; }
    std::string heardFile() const override { return dir_.file("heard.pcma"); }
    double heardHz(const std::string& recording) const override { return toneHz(recording); }

    fixture::IntercomSim sim_;
};

}  // namespace vttest

// The local peer engine against plain UDP peers on 127.0.0.1 (and 127.0.0.2 as a stranger).

#include "media/peer/local_peer_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback_peers.h"
#include "test_util.h"

using namespace std::chrono_literals;
using zvmg::LocalPeerEngine;

namespace {

// Collects the engine's callbacks under mu; onData and onTimeout notify cv so tests can wait for
// them, while onSdp does not, because tests read sdps right after reqVideoTalk returns.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    struct Sdp {
        std::string sessionId, sdp, destIp;
        int len = 0, destPort = 0;
    };
    std::vector<Sdp> sdps;
    std::vector<std::pair<int, std::string>> packets;
    std::vector<std::string> timeouts;
    // Arrival times of the time-outs, for the timing bounds in the heartbeat test.
    std::vector<std::chrono::steady_clock::time_point> timeoutAt;

    static void onSdp(const char* id, const char* sdp, int len, const char* ip, int port, void* user) {
        auto* e = static_cast<Events*>(user);
        std::lock_guard lock(e->mu);
        // The SDP is copied as exactly len bytes; nothing assumes a terminator.
        e->sdps.push_back({id, std::string(sdp, static_cast<size_t>(len)), ip, len, port});
    }
    static void onData(const char* data, int len, int kind, void* user) {
        auto* e = static_cast<Events*>(user);
        std::lock_guard lock(e->mu);
        e->packets.emplace_back(kind, std::string(data, static_cast<size_t>(len)));
        e->cv.notify_all();
    }
    static void onTimeout(const char* id, void* user) {
        auto* e = static_cast<Events*>(user);
        std::lock_guard lock(e->mu);
        e->timeouts.push_back(id);
        e->timeoutAt.push_back(std::chrono::steady_clock::now());
        e->cv.notify_all();
    }
    size_t packetCount() {
        std::lock_guard lock(mu);
        return packets.size();
    }
    bool waitPackets(size_t n, std::chrono::milliseconds timeout = 2s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return packets.size() >= n; });
    }
    size_t timeoutCount() {
        std::lock_guard lock(mu);
        return timeouts.size();
    }
};

// A UDP socket on another loopback address: the same host, a different source address.
class StrangerPeer {
  public:
    StrangerPeer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~StrangerPeer() { close(fd_); }
    bool bound() const { return bound_; }
    void sendTo(int port, const std::string& bytes) const {
        auto a = fixtures::loopback(port);
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Waits up to timeoutMs for one datagram; returns false on timeout or a failed recv.
    bool receive(std::string& out, int timeoutMs) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        char buf[2048];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return false;
        out.assign(buf, static_cast<size_t>(n));
        return true;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

int portOfLine(const std::string& sdp, const std::string& media) {
    auto pos = sdp.find("m=" + media + " ");
    if (pos == std::string::npos) return 0;
    auto lineEnd = sdp.find('\n', pos);
    std::string line = sdp.substr(pos, lineEnd == std::string::npos ? std::string::npos : lineEnd - pos);
    return std::stoi(line.substr(line.rfind(' ') + 1));
}

// An engine wired as the owners wire it, toward a client at 127.0.0.1.
struct Wired {
    // events is declared before engine, so the engine is destroyed first and its callbacks never
    // reach a destroyed Events.
    Events events;
    LocalPeerEngine engine;
    explicit Wired(LocalPeerEngine::Timings t = {}, bool withData = true, const char* account = "")
        : engine(t) {
        engine.setSessionId("s-1");
        engine.setPeerAccount(account);
        engine.setSdpCallBack(&Events::onSdp, &events);
        if (withData) engine.setDataCallBack(&Events::onData, &events);
        engine.setTimeoutCallBack(&Events::onTimeout, &events);
        engine.setRemoteIp("127.0.0.1");
    }
    int videoPort() { return portOfLine(engine.localSdp(), "video"); }
    int audioPort() { return portOfLine(engine.localSdp(), "audio"); }
};

// A 12-byte RTP header (version 2, payload type 96, big-endian seq, zero timestamp and SSRC)
// followed by payload bytes of 'x', so the size is 12 + payload.
std::string rtp(unsigned seq, size_t payload) {
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = 96;
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq & 0xff);
    return p + std::string(payload, 'x');
}

}  // namespace

TEST(LocalPeerEngineSdp, LocalSdpTextsAndWhereTheyGo) {
    struct Case {
        int mediaType;
        const char* account;
        int expectPort;
    };
    // The lookup is static and shared by every engine, so it is reset to nullptr at the end to
    // keep it out of other tests. It gives 40001 only for "sip-acc"; the other cases expect 8995.
    LocalPeerEngine::setSipPortLookup(
        [](const std::string& account) { return account == "sip-acc" ? 40001 : 0; });
    for (const Case c :
         {Case{1, "", 8995}, Case{1, "no-sip", 8995}, Case{2, "", 8995}, Case{2, "sip-acc", 40001}}) {
        Wired w({}, true, c.account);
        ASSERT_EQ(w.engine.reqVideoTalk(c.mediaType), 0);
        // Read without the lock: the SDP callback is expected to have run by the time reqVideoTalk
        // returns.
        ASSERT_EQ(w.events.sdps.size(), 1u);
        const auto& sdp = w.events.sdps[0];
        std::string expect = "m=video 127.0.0.1 " + std::to_string(w.videoPort());
        if (c.mediaType == 2) expect += "\nm=audio 127.0.0.1 " + std::to_string(w.audioPort());
        EXPECT_EQ(sdp.sdp, expect);
        // len counts the text alone, and the text stays within 127 bytes.
        EXPECT_EQ(sdp.len, static_cast<int>(expect.size()));
        EXPECT_LE(sdp.len, 127);
        EXPECT_NE(w.videoPort(), 0);
        if (c.mediaType == 2) {
            EXPECT_NE(w.audioPort(), w.videoPort());
        }
        EXPECT_EQ(sdp.sessionId, "s-1");
        EXPECT_EQ(sdp.destIp, "127.0.0.1");
        EXPECT_EQ(sdp.destPort, c.expectPort) << c.account;
        EXPECT_EQ(w.engine.stopVideoTalk(), 0);
        EXPECT_EQ(w.engine.stopVideoTalk(), 0);  // twice is harmless
    }
    LocalPeerEngine::setSipPortLookup(nullptr);
}

TEST(LocalPeerEngineSdp, SecondStartAndUnknownMediaType) {
    Wired w;
    ASSERT_EQ(w.engine.reqVideoTalk(1), 0);
    std::string first = w.engine.localSdp();
    // A second start while running is refused with -4 and leaves the first local SDP in place.
    EXPECT_EQ(w.engine.reqVideoTalk(2), -4);
    EXPECT_EQ(w.engine.localSdp(), first);

    Wired other;
    // Media type 7 is accepted but opens no socket, so no SDP is reported and sendPacket has
    // nowhere to send yet still returns 0.
    EXPECT_EQ(other.engine.reqVideoTalk(7), 0);  // no socket, no SDP
    EXPECT_TRUE(other.events.sdps.empty());
    EXPECT_EQ(other.engine.sendPacket(rtp(1, 10).data(), 22, 4), 0);
}

TEST(LocalPeerEngineSdp, ClientSdpLines) {
    struct Case {
        const char* text;
        int video, audio;
    };
    // CRLF is accepted; a later m=video line replaces an earlier one; extra spaces are allowed;
    // lines of another medium, without a port, with a non-numeric port or with a 24-character
    // address are ignored; tokens after the port do not matter.
    const Case cases[] = {
        {"m=video 10.0.0.9 6000\nm=audio 10.0.0.9 6002", 6000, 6002},
        {"m=video 10.0.0.9 6000\r\nm=audio 10.0.0.9 6002\r\n", 6000, 6002},
        {"m=audio 1.2.3.4 7000", 0, 7000},
        {"m=video 1.2.3.4 5000\nm=video 1.2.3.4 5002", 5002, 0},  // the later line wins
        {"\n\nm=video   1.2.3.4   5004\n\n", 5004, 0},
        {"m=text 1.2.3.4 5000\nm=video 1.2.3.4\nv=0\nm=video 1.2.3.4 x", 0, 0},
        {"m=video 123456789012345678901234 5000", 0, 0},  // address of 24 characters
        {"m=video 1.2.3.4 5000 RTP/AVP 96", 5000, 0},
    };
    for (const auto& c : cases) {
        LocalPeerEngine engine;
        EXPECT_EQ(engine.setRemoteSdp(c.text, static_cast<int>(strlen(c.text))), 0) << c.text;
        EXPECT_EQ(engine.remoteVideoPort(), c.video) << c.text;
        EXPECT_EQ(engine.remoteAudioPort(), c.audio) << c.text;
    }
    LocalPeerEngine engine;
    EXPECT_EQ(engine.setRemoteSdp(nullptr, 5), -1);
    EXPECT_EQ(engine.setRemoteSdp("m=video 1.2.3.4 5000", 0), -1);
    // Only the given bytes are read.
    EXPECT_EQ(engine.setRemoteSdp("m=video 1.2.3.4 5000", 19), 0);
    // 19 bytes end before the final '0', so the port reads as 500.
    EXPECT_EQ(engine.remoteVideoPort(), 500);
}

TEST(LocalPeerEngineMedia, HeartbeatsMediaAndStrangers) {
    fixtures::UdpPeer client;  // sends from one port: heartbeats and media alike
    fixtures::UdpPeer clientAudio;
    Wired w;
    std::string sdp = "m=video 127.0.0.1 " + std::to_string(client.port()) + "\nm=audio 127.0.0.1 " +
                      std::to_string(clientAudio.port());
    ASSERT_EQ(w.engine.setRemoteSdp(sdp.c_str(), static_cast<int>(sdp.size())), 0);
    ASSERT_EQ(w.engine.reqVideoTalk(2), 0);
    int video = w.videoPort(), audio = w.audioPort();

    // Same address as the client but a port not named in the SDP: anything it sends counts as a
    // heartbeat and is answered with "pong".
    fixtures::UdpPeer other;  // the client's address, another port: a heartbeat
    ASSERT_TRUE(other.sendTo(video, "hb"));
    std::string got;
    int from = 0;
    ASSERT_TRUE(other.receive(got, 2000, &from));
    EXPECT_EQ(got, "pong");
    EXPECT_EQ(from, video);

    // A heartbeat on the audio socket is answered from the video socket.
    ASSERT_TRUE(other.sendTo(audio, "hb"));
    ASSERT_TRUE(other.receive(got, 2000, &from));
    EXPECT_EQ(got, "pong");
    EXPECT_EQ(from, video);

    // 12 bytes from the client's video port: only an RTP header, so a heartbeat.
    ASSERT_TRUE(client.sendTo(video, rtp(1, 0)));
    ASSERT_TRUE(client.receive(got, 2000, &from));
    EXPECT_EQ(got, "pong");
    // 13 bytes: media, no answer.
    ASSERT_TRUE(client.sendTo(video, rtp(2, 1)));
    ASSERT_TRUE(w.events.waitPackets(1));
    // Nothing arrives within 200 ms, so media gets no reply.
    EXPECT_FALSE(client.receive(got, 200));
    // Audio from the client's audio port, any length.
    ASSERT_TRUE(clientAudio.sendTo(audio, "a"));
    ASSERT_TRUE(w.events.waitPackets(2));
    {
        std::lock_guard lock(w.events.mu);
        // Data from the video socket is reported as PEER_DATA_VIDEO and from the audio socket as
        // PEER_DATA_AUDIO, in arrival order.
        EXPECT_EQ(w.events.packets[0].first, PEER_DATA_VIDEO);
        EXPECT_EQ(w.events.packets[0].second, rtp(2, 1));
        EXPECT_EQ(w.events.packets[1].first, PEER_DATA_AUDIO);
        EXPECT_EQ(w.events.packets[1].second, "a");
    }

    StrangerPeer stranger;
    if (stranger.bound()) {
        stranger.sendTo(video, "hb");
        stranger.sendTo(video, rtp(3, 100));
        EXPECT_FALSE(stranger.receive(got, 300));
        EXPECT_EQ(w.events.packetCount(), 2u);
    }

    // Media to the client: video to its video port, audio to its audio port; shorter than RTP refused.
    std::string v = rtp(10, 50), a = rtp(11, 20);
    // Kind 4 goes to the client's video port and kind 3 to its audio port, each from the engine's
    // matching socket.
    EXPECT_EQ(w.engine.sendPacket(v.data(), static_cast<int>(v.size()), 4), 0);
    EXPECT_EQ(w.engine.sendPacket(a.data(), static_cast<int>(a.size()), 3), 0);
    EXPECT_EQ(w.engine.sendPacket(v.data(), static_cast<int>(v.size()), 2), 0);  // neither kind: nothing
    // 11 bytes is shorter than an RTP header, so it is refused with -1, as is a null buffer.
    EXPECT_EQ(w.engine.sendPacket(v.data(), 11, 4), -1);
    EXPECT_EQ(w.engine.sendPacket(nullptr, 20, 4), -1);
    ASSERT_TRUE(client.receive(got, 2000, &from));
    EXPECT_EQ(got, v);
    EXPECT_EQ(from, video);
    ASSERT_TRUE(clientAudio.receive(got, 2000, &from));
    EXPECT_EQ(got, a);
    EXPECT_EQ(from, audio);
    // Confirms the kind-2 send put nothing on the wire.
    EXPECT_FALSE(client.receive(got, 200));
    EXPECT_EQ(w.engine.stopVideoTalk(), 0);
}

// Without a data callback, even media-sized packets from the client's own port are answered with
// "pong".
TEST(LocalPeerEngineMedia, LiveViewWithoutDataCallbackAnswersEverything) {
    fixtures::UdpPeer client;
    Wired w({}, /*withData=*/false);
    std::string sdp = "m=video 127.0.0.1 " + std::to_string(client.port());
    w.engine.setRemoteSdp(sdp.c_str(), static_cast<int>(sdp.size()));
    ASSERT_EQ(w.engine.reqVideoTalk(1), 0);
    std::string got;
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.sendTo(w.videoPort(), rtp(i, 100)));
        ASSERT_TRUE(client.receive(got, 2000));
        EXPECT_EQ(got, "pong");
    }
    // Audio has no socket in a video-only engine.
    std::string a = rtp(1, 10);
    // A video-only engine has no audio socket, so kind 3 returns 0 and sends nothing.
    EXPECT_EQ(w.engine.sendPacket(a.data(), static_cast<int>(a.size()), 3), 0);
}

// Scaled: a 200 ms check and a 1200 ms silence stand for 5 s and 30 s, so the report comes at the eighth
// check (40 s), never before the seventh (35 s). The upper bound leaves room for a loaded machine.
TEST(LocalPeerEngineHeartbeat, TimeoutOnceBetweenSevenAndEightChecks) {
    // Timings holds the check period, then the silence allowed.
    LocalPeerEngine::Timings t{200ms, 1200ms};
    Wired w(t);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(w.engine.reqVideoTalk(1), 0);
    ASSERT_TRUE(testutil::waitFor([&] { return w.events.timeoutCount() > 0; }, 5000ms));
    auto after = w.events.timeoutAt[0] - start;
    // 1400 ms is the seventh check, the earliest the report may come; 2600 ms leaves room on a
    // busy machine.
    EXPECT_GE(after, 1400ms);
    EXPECT_LT(after, 2600ms);
    // The extra wait shows the time-out is reported only once.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(w.events.timeoutCount(), 1u);
    EXPECT_EQ(w.events.timeouts[0], "s-1");
    EXPECT_EQ(w.engine.stopVideoTalk(), 0);
}

TEST(LocalPeerEngineHeartbeat, HeartbeatsKeepItAliveMediaDoesNot) {
    LocalPeerEngine::Timings t{100ms, 1200ms};
    fixtures::UdpPeer client;
    Wired w(t);
    std::string sdp = "m=video 127.0.0.1 " + std::to_string(client.port());
    w.engine.setRemoteSdp(sdp.c_str(), static_cast<int>(sdp.size()));
    ASSERT_EQ(w.engine.reqVideoTalk(1), 0);
    fixtures::UdpPeer hb;
    std::string got;
    for (int i = 0; i < 12; ++i) {  // 2.4 s of heartbeats every 200 ms: twice the silence allowed
        ASSERT_TRUE(hb.sendTo(w.videoPort(), "hb"));
        ASSERT_TRUE(hb.receive(got, 1000));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(w.events.timeoutCount(), 0u);
    // Media alone from now on.
    for (int i = 0; i < 40 && w.events.timeoutCount() == 0; ++i) {
        client.sendTo(w.videoPort(), rtp(static_cast<unsigned>(i), 100));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(testutil::waitFor([&] { return w.events.timeoutCount() == 1; }, 3000ms));
}

namespace {
// A time-out callback that stops its own engine; the test expects one call and no trouble when the
// engine is stopped again and destroyed.
struct StopInsideTimeout {
    LocalPeerEngine* engine = nullptr;
    std::atomic<int> calls{0};
    static void onTimeout(const char*, void* user) {
        auto* s = static_cast<StopInsideTimeout*>(user);
        s->engine->stopVideoTalk();
        ++s->calls;
    }
};
}  // namespace

TEST(LocalPeerEngineHeartbeat, StopFromInsideTheTimeoutCallback) {
    // With no remote SDP nothing sends heartbeats, so the 50 ms silence runs out almost at once.
    auto engine = std::make_unique<LocalPeerEngine>(LocalPeerEngine::Timings{20ms, 50ms});
    StopInsideTimeout s;
    s.engine = engine.get();
    engine->setRemoteIp("127.0.0.1");
    engine->setTimeoutCallBack(&StopInsideTimeout::onTimeout, &s);
    ASSERT_EQ(engine->reqVideoTalk(2), 0);
    ASSERT_TRUE(testutil::waitFor([&] { return s.calls.load() == 1; }, 2000ms));
    engine->stopVideoTalk();
    engine.reset();
    // Destroying the engine after the callback adds no further call.
    EXPECT_EQ(s.calls.load(), 1);
}

// Packets keep arriving while the engine stops: once stopVideoTalk returns the receiver may go.
TEST(LocalPeerEngineMedia, NoCallbackAfterStop) {
    // Five rounds give the stop-while-receiving race several chances to show.
    for (int round = 0; round < 5; ++round) {
        fixtures::UdpPeer client;
        auto events = std::make_unique<Events>();
        auto engine = std::make_unique<LocalPeerEngine>();
        engine->setRemoteIp("127.0.0.1");
        engine->setDataCallBack(&Events::onData, events.get());
        std::string sdp = "m=video 127.0.0.1 " + std::to_string(client.port());
        engine->setRemoteSdp(sdp.c_str(), static_cast<int>(sdp.size()));
        ASSERT_EQ(engine->reqVideoTalk(1), 0);
        int port = portOfLine(engine->localSdp(), "video");
        std::atomic<bool> pumping{true};
        // Floods the engine's video port every 200 µs while sender writes through the engine, so
        // both directions are busy when stopVideoTalk runs.
        std::thread pump([&] {
            for (unsigned i = 0; pumping; ++i) {
                client.sendTo(port, rtp(i, 200));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::thread sender([&] {
            std::string p = rtp(0, 200);
            while (pumping) {
                engine->sendPacket(p.data(), static_cast<int>(p.size()), 4);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        ASSERT_TRUE(events->waitPackets(10));
        engine->stopVideoTalk();
        size_t seen = events->packetCount();
        // Freed right after stop: a data callback that still came would touch freed memory.
        events.reset();  // ASan reports any later call
        // The engine stays alive and packets keep arriving for 30 ms after stop, then both threads
        // are joined before the engine goes out of scope.
        std::this_thread::sleep_for(30ms);
        pumping = false;
        pump.join();
        sender.join();
        EXPECT_GT(seen, 0u);
    }
}

namespace {
// Reads the "Threads:" line of /proc/self/status; returns -1 when it is absent.
int processThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}
}  // namespace

// Viewers cost no thread: 48 more engines leave the process's thread count as it was, and each one still
// answers its client's heartbeat with "pong", sends its media, and reports its own time-out once.
TEST(LocalPeerEngineShared, ThreadCountStaysAsViewersAreAdded) {
    LocalPeerEngine::Timings t{50ms, 600ms};
    auto first = std::make_unique<Wired>(t);
    // The first engine starts the shared loops; the 100 ms pause lets their threads exist before
    // counting.
    ASSERT_EQ(first->engine.reqVideoTalk(1), 0);  // the shared loops exist from here on
    std::this_thread::sleep_for(100ms);
    const int before = processThreads();
    ASSERT_GT(before, 0);

    constexpr int kViewers = 48;
    std::vector<std::unique_ptr<fixtures::UdpPeer>> clients;
    std::vector<std::unique_ptr<Wired>> viewers;
    for (int i = 0; i < kViewers; ++i) {
        clients.push_back(std::make_unique<fixtures::UdpPeer>());
        viewers.push_back(std::make_unique<Wired>(t, /*withData=*/false));
        const std::string sdp = "m=video 127.0.0.1 " + std::to_string(clients.back()->port());
        viewers.back()->engine.setRemoteSdp(sdp.c_str(), static_cast<int>(sdp.size()));
        ASSERT_EQ(viewers.back()->engine.reqVideoTalk(1), 0);
    }
    EXPECT_EQ(processThreads(), before);

    for (int i = 0; i < kViewers; ++i) {
        // A short non-RTP datagram from the client is answered with "pong".
        ASSERT_TRUE(clients[i]->sendTo(viewers[i]->videoPort(), "ping"));
        std::string got;
        ASSERT_TRUE(clients[i]->receive(got));
        EXPECT_EQ(got, "pong") << "viewer " << i;
        const std::string media = rtp(static_cast<unsigned>(i), 100);
        ASSERT_EQ(viewers[i]->engine.sendPacket(media.data(), static_cast<int>(media.size()), 4), 0);
        ASSERT_TRUE(clients[i]->receive(got));
        EXPECT_EQ(got, media) << "viewer " << i;
    }
    // Nothing more: every engine times out on its own, once.
    for (auto& v : viewers) ASSERT_TRUE(testutil::waitFor([&] { return v->events.timeoutCount() > 0; }, 5s));
    std::this_thread::sleep_for(300ms);
    for (auto& v : viewers) EXPECT_EQ(v->events.timeoutCount(), 1u);
    EXPECT_EQ(processThreads(), before);
    // The count still matches after every engine is destroyed, since it already included the
    // shared loops started by the first engine.
    viewers.clear();
    first.reset();
    EXPECT_EQ(processThreads(), before);
}

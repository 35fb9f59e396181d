// Video-talk bridge latency: one local client talks with one intercom device (the device simulator
// behind the intercom plug-in, the video-talk manager, a local engine) for a run of the given length.
// It measures what the gateway adds between the two: device RTP sent -> the same packet arrived at the
// client (audio and video), and client audio sent -> the same packet arrived at the device, each
// taken next to the system call on both sides (the simulator writes its times; one steady clock), and
// prints p50, p99 and the largest beside the target: p99 at most 2 ms each way beyond the 10 ms audio
// framing. This device's RTP is relayed as it comes (no 10 ms framing on its path; that framing
// applies to devices that hand over PCM), so its figures stand against the 2 ms directly.
// Every figure includes the two loopback hops (device <-> plug-in, gateway <-> client). No other
// program speaks the device's call control, so there is no second bridge to run beside it.
//
// bench_videotalk_bridge [seconds]   (60 unless given; `make test` runs it for 15)

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "videotalk_fixture.h"

namespace {

using namespace vttest;
using Clock = std::chrono::steady_clock;
using Key = std::tuple<int, unsigned, unsigned long>;  // payload type, sequence number, timestamp

int g_seconds = 60;
constexpr auto kWarmUp = 1s;

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

Key keyOf(const unsigned char* p) {
    return {p[1] & 0x7f, (p[2] << 8) | p[3],
            (static_cast<unsigned long>(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7]};
}

// A plain UDP socket on 127.0.0.1 whose packets are timed right after each receive.
class TimedPort {
  public:
    TimedPort() {
        std::uint16_t port = 0;
        fd_ = fixtures::bindLoopbackUdp(0, &port);
        port_ = port;
        thread_ = std::thread([this] { run(); });
    }
    ~TimedPort() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int fd() const { return fd_; }
    std::vector<std::pair<Key, long long>> got() {
        std::lock_guard lock(mutex_);
        return got_;
    }

  private:
    void run() {
        unsigned char buf[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            const long long t = nowNs();
            if (n < 12) continue;
            std::lock_guard lock(mutex_);
            got_.emplace_back(keyOf(buf), t);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<Key, long long>> got_;
};

struct Figures {
    std::vector<double> ms;
    std::size_t sent = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void print(const char* what, const Figures& f) {
    const double p99 = percentile(f.ms, 0.99);
    std::printf(
        "%-28s %6zu of %6zu packets: p50 %.3f ms, p99 %.3f ms, max %.3f ms (target p99 <= 2 ms: %s)\n", what,
        f.ms.size(), f.sent, percentile(f.ms, 0.5), p99,
        f.ms.empty() ? 0.0 : *std::max_element(f.ms.begin(), f.ms.end()), p99 <= 2.0 ? "met" : "MISSED");
}

class Bridge : public VideoTalkTest {
  protected:
    std::string stampsFile() const override { return dir_.file("stamps.txt"); }
};

TEST_F(Bridge, AddedLatencyBothWays) {
    TimedPort video, audio;
    requestTalk("bench", video.port(), audio.port());
    Json::Value answer = replies_.waitMessage("bench", "resp", zvmg::MEDIA_RESULT_OK);
    ASSERT_TRUE(answer.isObject()) << "no answer 0";
    const std::string sdp = answer["data"][0]["asuSdp"].asString();
    const int gatewayAudio = localSdpPort(sdp, "audio");
    const int gatewayVideo = localSdpPort(sdp, "video");
    ASSERT_GT(gatewayAudio, 0);
    ASSERT_GT(gatewayVideo, 0);
    ASSERT_TRUE(sim_.waitLine("MEDIA START", 5s));

    // The client's audio: 20 ms PCMA packets, as a client sends them, timed right before the send.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(gatewayAudio));
    ToneSender tone(440);
    // Like a client, it also sends a heartbeat from another port every few seconds (the engine ends a
    // session without them after 30 s).
    Port heartbeat;
    auto nextBeat = Clock::now();
    std::map<Key, long long> clientSent;
    const auto start = Clock::now();
    const long long measureFrom = nowNs() + std::chrono::nanoseconds(kWarmUp).count();
    auto next = start;
    while (Clock::now() - start < std::chrono::seconds(g_seconds)) {
        const std::string p = tone.next();
        const long long t = nowNs();
        sendto(audio.fd(), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (t >= measureFrom) clientSent[keyOf(reinterpret_cast<const unsigned char*>(p.data()))] = t;
        if (Clock::now() >= nextBeat) {
            heartbeat.sendTo("ping", gatewayVideo);
            nextBeat += 5s;
        }
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(300ms);
    stopTalk("bench");
    ASSERT_TRUE(sim_.waitLine("BYE", 5s));

    // The simulator's times: what it sent, what it heard.
    std::map<Key, long long> deviceSent;
    std::map<Key, long long> deviceHeard;
    std::ifstream in(dir_.file("stamps.txt"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        char kind = 0;
        int pt = 0;
        unsigned seq = 0;
        unsigned long ts = 0;
        long long ns = 0;
        if (!(s >> kind >> pt >> seq >> ts >> ns)) continue;
        (kind == 'S' ? deviceSent : deviceHeard)[Key{pt, seq, ts}] = ns;
    }

    Figures down[2], up;
    for (const auto& [port, f] : {std::pair{&audio, &down[0]}, std::pair{&video, &down[1]}}) {
        for (const auto& [key, t] : port->got()) {
            auto it = deviceSent.find(key);
            if (it == deviceSent.end() || it->second < measureFrom) continue;
            f->ms.push_back(static_cast<double>(t - it->second) / 1e6);
        }
    }
    for (const auto& [key, t] : deviceSent) {
        if (t < measureFrom) continue;
        ++(std::get<0>(key) == 8 ? down[0] : down[1]).sent;
    }
    up.sent = clientSent.size();
    for (const auto& [key, t] : clientSent) {
        auto it = deviceHeard.find(key);
        if (it != deviceHeard.end()) up.ms.push_back(static_cast<double>(it->second - t) / 1e6);
    }

    std::printf(
        "video talk bridge, intercom device <-> local client over 127.0.0.1, %d s (first %lld s not "
        "counted)\n",
        g_seconds, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWarmUp).count()));
    print("device audio -> client", down[0]);
    print("device video -> client", down[1]);
    print("client audio -> device", up);
    // Fails only when nothing could be measured.
    EXPECT_FALSE(down[0].ms.empty());
    EXPECT_FALSE(down[1].ms.empty());
    EXPECT_FALSE(up.ms.empty());
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc > 1) g_seconds = std::max(2, std::atoi(argv[1]));
    return RUN_ALL_TESTS();
}

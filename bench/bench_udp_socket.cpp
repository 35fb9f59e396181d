// UdpSocket send throughput on loopback beside a plain sendto loop in the same run.
// Prints datagrams per second of 1200 bytes for both and their ratio (target: at least 0.8).
// Usage: bench_udp_socket [datagrams per round, default 200000] [rounds, default 5]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/udp_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSize = 1200;

// The destination: a socket on 127.0.0.1 drained by its own thread.
class Sink {
  public:
    Sink() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // An 8 MiB receive buffer holds more datagrams while the drain thread catches up.
        int big = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::vector<char> buf(65536);
            // The 50 ms poll timeout means stop_ is seen within about 50 ms even when nothing
            // arrives; each wake-up reads at most one datagram.
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) == 1) recv(fd_, buf.data(), buf.size(), 0);
            }
        });
    }
    ~Sink() {
        // The thread is joined before close, so its poll and recv never run on a closed
        // descriptor.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Counts only the sendto calls that returned a positive byte count, so the rate is ok/seconds;
// e.g. 200000 accepted in 0.5 s gives 400000/s.
double rawRate(int port, int count) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int sendBuffer = 1048576;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::vector<char> data(kSize, 'r');
    int ok = 0;
    // The clock starts after the socket and buffer are made, so only the send loop is timed.
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) >
            0)
            ++ok;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return ok / seconds;
}

// Time from the first sendData until the sender thread has handed the last datagram to the kernel.
double udpSocketRate(int port, int count, std::uint64_t& lost) {
    // Opens on port 0, letting the kernel choose the local port.
    zvmg::UdpSocket socket;
    if (socket.open("127.0.0.1", 0) != 0) {
        std::fprintf(stderr, "open failed\n");
        std::exit(1);
    }
    std::vector<char> data(kSize, 'u');
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Keep the queue from overflowing: a real producer would not outrun the network this far.
        if ((i & 255) == 0) {
            while (socket.queuedCount() > 4096) std::this_thread::yield();
        }
        socket.sendData(data.data(), kSize, "127.0.0.1", port);
    }
    // Waits until every datagram is counted as sent, failed or dropped, so the time covers the
    // sender thread's work and not just the queueing.
    for (;;) {
        auto s = socket.stats();
        if (s.sent + s.sendErrors + s.queueDrops >= static_cast<std::uint64_t>(count)) break;
        std::this_thread::yield();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto s = socket.stats();
    lost = s.sendErrors + s.queueDrops;
    // Only datagrams actually sent count toward the rate; the failed and dropped ones are reported
    // through lost.
    return s.sent / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number, which the check below turns into exit code 2.
    int count = argc > 1 ? std::atoi(argv[1]) : 200000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (count <= 0 || rounds <= 0) return 2;
    // One sink serves every round, so both senders write to the same port.
    Sink sink;
    std::vector<double> raw, ours;
    std::uint64_t lostTotal = 0;
    // Each round runs the raw loop and then UdpSocket back to back, so both see similar machine
    // conditions.
    for (int r = 0; r < rounds; ++r) {
        raw.push_back(rawRate(sink.port(), count));
        std::uint64_t lost = 0;
        ours.push_back(udpSocketRate(sink.port(), count, lost));
        lostTotal += lost;
        std::printf("round %d: raw sendto %.0f/s, UdpSocket %.0f/s\n", r + 1, raw.back(), ours.back());
    }
    // Takes a copy so the per-round vectors stay in order; with 5 rounds it returns index 2, and
    // with an even count the upper of the two middle values.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double rawMedian = median(raw);
    double oursMedian = median(ours);
    std::printf("datagrams of %d bytes, %d per round, %d rounds (medians)\n", kSize, count, rounds);
    std::printf("raw sendto loop: %.0f datagrams/s\n", rawMedian);
    std::printf("UdpSocket:       %.0f datagrams/s (%llu not sent)\n", oursMedian,
                static_cast<unsigned long long>(lostTotal));
    std::printf("ratio UdpSocket / raw: %.2f (target >= 0.80)\n", oursMedian / rawMedian);
    return 0;
}

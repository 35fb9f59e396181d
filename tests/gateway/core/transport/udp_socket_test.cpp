#include "core/transport/udp_socket.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/event_loop.h"
#include "fixtures/log_capture.h"
#include "fixtures/loopback_peers.h"
#include "platform/process.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using zvmg::UdpSocket;

struct Datagram {
    std::string bytes;
    bool zeroAfter;
    std::string ip;
    int port;
};

class Collector : public zvmg::IRecvNotify {
  public:
    void recvNotify(char* data, int len, char* ip, int port) override {
        std::lock_guard lock(mutex_);
        got_.push_back({std::string(data, static_cast<size_t>(len)), data[len] == 0, ip, port});
        cv_.notify_all();
    }
    bool waitCount(size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    }
    std::vector<Datagram> got() {
        std::lock_guard lock(mutex_);
        return got_;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return got_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Datagram> got_;
};

TEST(UdpSocketTest, OpensOnAnyAddressAndReportsTheChosenPort) {
    UdpSocket s;
    ASSERT_EQ(s.open(nullptr, 0), 0);
    EXPECT_EQ(s.getLocalPort(), 0);  // not read yet
    ASSERT_EQ(s.getLocalAddress("127.0.0.1"), 0);
    EXPECT_GT(s.getLocalPort(), 0);
    EXPECT_EQ(s.getLocalIp(), "127.0.0.1");  // the address used toward the peer

    // The reported port is the one datagrams come from.
    fixtures::UdpPeer peer;
    ASSERT_EQ(s.sendData("hi", 2, "127.0.0.1", peer.port()), 0);
    std::string got;
    int from = 0;
    ASSERT_TRUE(peer.receive(got, 2000, &from));
    EXPECT_EQ(got, "hi");
    EXPECT_EQ(from, s.getLocalPort());

    // A second open, a taken port and bad local addresses are refused.
    EXPECT_EQ(s.open(nullptr, 0), -2);
    UdpSocket taken;
    EXPECT_EQ(taken.open("127.0.0.1", s.getLocalPort()), -1);
    UdpSocket badIp;
    EXPECT_EQ(badIp.open("127.0.0.300", 0), -1);
    UdpSocket badPort;
    EXPECT_EQ(badPort.open(nullptr, 65536), -1);
    // A failed open leaves the object able to open again.
    EXPECT_EQ(badPort.open("127.0.0.1", 0), 0);
    EXPECT_EQ(badPort.getLocalAddress(), 0);
    EXPECT_EQ(badPort.getLocalIp(), "127.0.0.1");  // bound to a given address: that address
}

// Sleeps (context switches a thread made of its own accord) of every thread of this process but the caller.
std::uint64_t otherThreadsSleeps() {
    std::uint64_t sum = 0;
    const std::string self = std::to_string(gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stoull(line.substr(24));
    }
    return sum;
}

// An idle socket's threads sleep until there is work: no wake-up while nothing comes or goes, and a
// datagram queued after a long idle stretch still leaves at once, as does a stop.
TEST(UdpSocketTest, IdleSocketSleepsUntilWorkOrStop) {
    fixtures::UdpPeer peer;
    auto s = std::make_unique<UdpSocket>();
    ASSERT_EQ(s->open("127.0.0.1", 0), 0);
    std::this_thread::sleep_for(100ms);  // both threads reach their waits
    const std::uint64_t before = otherThreadsSleeps();
    std::this_thread::sleep_for(500ms);
    // A sender polling every millisecond would sleep hundreds of times here.
    EXPECT_LT(otherThreadsSleeps() - before, 10u);

    ASSERT_EQ(s->sendData("after idle", 10, "127.0.0.1", peer.port()), 0);
    std::string got;
    ASSERT_TRUE(peer.receive(got, 2000));
    EXPECT_EQ(got, "after idle");
    s.reset();  // returns only once both threads have ended
}

TEST(UdpSocketTest, DeliversUpTo1500BytesWithATrailingZeroAndDropsLonger) {
    Collector c;
    UdpSocket s;
    s.setRecvNotify(&c);  // before open
    ASSERT_EQ(s.open("127.0.0.1", 0), 0);
    ASSERT_EQ(s.getLocalAddress(), 0);
    fixtures::UdpPeer peer;

    std::string full(1500, '\0');
    for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>('A' + i % 26);
    std::string over(1501, 'x');
    ASSERT_TRUE(peer.sendTo(s.getLocalPort(), over));
    ASSERT_TRUE(peer.sendTo(s.getLocalPort(), full));
    ASSERT_TRUE(peer.sendTo(s.getLocalPort(), std::string()));
    ASSERT_TRUE(peer.sendTo(s.getLocalPort(), over + over));
    ASSERT_TRUE(peer.sendTo(s.getLocalPort(), "end"));
    ASSERT_TRUE(c.waitCount(3));
    std::this_thread::sleep_for(50ms);  // nothing else may follow
    auto got = c.got();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, full);
    EXPECT_TRUE(got[0].zeroAfter);
    EXPECT_EQ(got[1].bytes, "");
    EXPECT_TRUE(got[1].zeroAfter);
    EXPECT_EQ(got[2].bytes, "end");
    EXPECT_EQ(got[2].ip, "127.0.0.1");
    EXPECT_EQ(got[2].port, peer.port());
    EXPECT_EQ(s.stats().truncated, 2u);
}

TEST(UdpSocketTest, RefusesBadSendsAndLogsThePort) {
    testutil::LogCapture log;
    UdpSocket::Options o;
    o.logInterval = 0ms;  // every refusal logged
    UdpSocket s(o);
    UdpSocket closed(o);
    ASSERT_EQ(s.open("127.0.0.1", 0), 0);
    const std::string data = "x";
    const std::string tooLong(UdpSocket::kMaxSendLength + 1, 'x');
    struct Case {
        const char* name;
        UdpSocket* socket;
        const char* data;
        int len;
        const char* ip;
        int port;
    };
    const std::vector<Case> cases = {
        {"port 0", &s, data.data(), 1, "127.0.0.1", 0},
        {"port 65536", &s, data.data(), 1, "127.0.0.1", 65536},
        {"negative port", &s, data.data(), 1, "127.0.0.1", -5},
        {"null data", &s, nullptr, 1, "127.0.0.1", 9001},
        {"len 0", &s, data.data(), 0, "127.0.0.1", 9002},
        {"negative len", &s, data.data(), -1, "127.0.0.1", 9003},
        {"len over 65507", &s, tooLong.data(), static_cast<int>(tooLong.size()), "127.0.0.1", 9004},
        {"null ip", &s, data.data(), 1, nullptr, 9005},
        {"empty ip", &s, data.data(), 1, "", 9006},
        {"not an address", &s, data.data(), 1, "localhost", 9007},
        {"octet over 255", &s, data.data(), 1, "127.0.0.256", 9008},
        {"IPv6", &s, data.data(), 1, "::1", 9009},
        {"over 31 characters", &s, data.data(), 1, "127.000000000000000000000000.0.1", 9010},
        {"not open", &closed, data.data(), 1, "127.0.0.1", 9011},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.socket->sendData(c.data, c.len, c.ip, c.port), -1) << c.name;
        EXPECT_TRUE(log.contains("Send error. iDestPort = " + std::to_string(c.port))) << c.name;
    }
    EXPECT_EQ(s.queuedCount(), 0u);
    EXPECT_EQ(s.stats().sent, 0u);
}

TEST(UdpSocketTest, RepeatedRefusalsAreLoggedOncePerInterval) {
    testutil::LogCapture log;
    UdpSocket s;  // default interval of several seconds
    for (int i = 0; i < 100; ++i) EXPECT_EQ(s.sendData("x", 1, "127.0.0.1", 1000 + i), -1);
    EXPECT_EQ(log.count("Send error. iDestPort = "), 1);
}

// Datagrams of several producer threads come out in each producer's own order.
TEST(UdpSocketTest, SeveralProducersKeepTheirOwnOrder) {
    Collector c;
    UdpSocket rx;
    rx.setRecvNotify(&c);
    ASSERT_EQ(rx.open("127.0.0.1", 0), 0);
    ASSERT_EQ(rx.getLocalAddress(), 0);
    UdpSocket tx;
    ASSERT_EQ(tx.open("127.0.0.1", 0), 0);

    constexpr int kProducers = 4;
    constexpr int kEach = 400;
    constexpr int kWindow = 25;  // in flight per producer, so the receiver's buffer never overflows
    std::atomic<int> sent{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                std::string d = std::to_string(p) + ":" + std::to_string(i);
                ASSERT_EQ(tx.sendData(d.data(), static_cast<int>(d.size()), "127.0.0.1", rx.getLocalPort()),
                          0);
                ++sent;
                if (i % kWindow == kWindow - 1) {
                    ASSERT_TRUE(testutil::waitFor(
                        [&] { return c.count() + kProducers * kWindow >= size_t(sent); }, 10s));
                }
            }
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(c.waitCount(kProducers * kEach, 10s)) << c.count();
    std::vector<int> next(kProducers, 0);
    for (auto& d : c.got()) {
        int p = std::stoi(d.bytes.substr(0, d.bytes.find(':')));
        int i = std::stoi(d.bytes.substr(d.bytes.find(':') + 1));
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
    }
    EXPECT_EQ(tx.stats().sent, static_cast<uint64_t>(kProducers * kEach));
    EXPECT_EQ(tx.stats().queueDrops, 0u);
}

// A producer faster than the sender fills the small queue: the oldest datagrams give way, what is sent
// keeps its order, and the drops are counted and logged.
TEST(UdpSocketTest, FullSendQueueDropsTheOldest) {
    testutil::LogCapture log;
    UdpSocket::Options o;
    o.sendQueueLimit = 4;
    fixtures::UdpPeer peer;
    UdpSocket s(o);
    ASSERT_EQ(s.open("127.0.0.1", 0), 0);
    std::atomic<bool> done{false};
    std::vector<int> arrived;
    std::thread reader([&] {
        std::string got;
        while (!done || peer.receive(got, 0)) {
            if (peer.receive(got, 20)) arrived.push_back(std::stoi(got));
        }
    });
    constexpr int kTotal = 20000;
    for (int i = 0; i < kTotal; ++i) {
        std::string d = std::to_string(i);
        ASSERT_EQ(s.sendData(d.data(), static_cast<int>(d.size()), "127.0.0.1", peer.port()), 0);
    }
    ASSERT_TRUE(testutil::waitFor([&] { return s.stats().sent + s.stats().queueDrops == kTotal; }, 10s));
    std::this_thread::sleep_for(50ms);
    done = true;
    reader.join();
    ASSERT_FALSE(arrived.empty());
    for (size_t i = 1; i < arrived.size(); ++i) ASSERT_GT(arrived[i], arrived[i - 1]);
    EXPECT_LE(arrived.size(), s.stats().sent);
    if (s.stats().queueDrops > 0) {
        EXPECT_TRUE(log.contains("Udp send queue full (4)"));
    }
}

// No receiver call runs after the socket is destroyed, also while datagrams keep arriving, and the
// receive thread's exit is logged.
TEST(UdpSocketTest, DestructionWhileTrafficArrives) {
    testutil::LogCapture log;
    fixtures::UdpPeer blaster;
    fixtures::UdpPeer sink;
    std::atomic<int> target{0};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop) {
            int port = target.load();
            if (port > 0)
                blaster.sendTo(port, "flood");
            else
                std::this_thread::yield();
        }
    });
    for (int round = 0; round < 20; ++round) {
        Collector c;
        auto s = std::make_unique<UdpSocket>();
        s->setRecvNotify(&c);
        ASSERT_EQ(s->open("127.0.0.1", 0), 0);
        ASSERT_EQ(s->getLocalAddress(), 0);
        target = s->getLocalPort();
        if (round % 2) {
            ASSERT_TRUE(c.waitCount(1));
        }
        // Leave datagrams queued for sending as well.
        for (int i = 0; i < 100; ++i) s->sendData("q", 1, "127.0.0.1", sink.port());
        s.reset();
        size_t after = c.count();
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(c.count(), after) << "callback after destruction in round " << round;
    }
    stop = true;
    flood.join();
    EXPECT_EQ(log.count("~UdpSocket called"), 20);
    EXPECT_EQ(log.count("Udp Socket Loop Exit. iLocalPort = "), 20);
    EXPECT_EQ(log.levelOf("~UdpSocket called"), 40000);
    EXPECT_EQ(log.levelOf("Udp Socket Loop Exit."), 40000);
}

// Changing the receiver waits for a call to the old one that is still running.
TEST(UdpSocketTest, ChangingTheReceiverWaitsForARunningCall) {
    struct Slow : zvmg::IRecvNotify {
        std::atomic<bool> inside{false};
        std::atomic<int> calls{0};
        void recvNotify(char*, int, char*, int) override {
            inside = true;
            ++calls;
            std::this_thread::sleep_for(100ms);
            inside = false;
        }
    } slow;
    Collector next;
    UdpSocket s;
    s.setRecvNotify(&slow);
    ASSERT_EQ(s.open("127.0.0.1", 0), 0);
    ASSERT_EQ(s.getLocalAddress(), 0);
    fixtures::UdpPeer peer;
    ASSERT_TRUE(peer.sendTo(s.getLocalPort(), "one"));
    ASSERT_TRUE(testutil::waitFor([&] { return slow.inside.load(); }));
    s.setRecvNotify(&next);
    EXPECT_FALSE(slow.inside.load());
    ASSERT_TRUE(peer.sendTo(s.getLocalPort(), "two"));
    ASSERT_TRUE(next.waitCount(1));
    EXPECT_EQ(next.got()[0].bytes, "two");
    EXPECT_EQ(slow.calls.load(), 1);
}

// Datagram k of a batch: its index, then a byte pattern of its own, `size` bytes in all.
std::string batchDatagram(int k, std::size_t size) {
    std::string d = std::to_string(k) + ":";
    while (d.size() < size) d += static_cast<char>('a' + (k + d.size()) % 26);
    d.resize(size);
    return d;
}

// Batches as the fan-out sends them (a key frame: runs of full packets, each ending in a shorter one;
// single packets; runs longer than one segmented send may carry), from datagrams apart in memory and laid
// end to end in one buffer as the fan-out lays them (where neighbours share the kernel's view of them):
// every datagram arrives once, unchanged, in order, and the socket counts them all as sent.
TEST(UdpSocketTest, BatchArrivesWholeAndInOrder) {
    const std::vector<std::vector<std::size_t>> batches = {
        {200},
        {1200, 1200, 1200, 700, 1200, 1200, 35, 12, 1200},
        std::vector<std::size_t>(130, 1200),               // more than one segmented send holds
        {1200, 1300, 1200, 1200, 1200, 1199, 1199, 1400},  // longer after equal ones: a new run
    };
    for (bool endToEnd : {false, true})
        for (std::size_t b = 0; b < batches.size(); ++b) {
            SCOPED_TRACE("batch " + std::to_string(b) + (endToEnd ? ", end to end" : ", apart"));
            fixtures::UdpPeer peer;
            UdpSocket tx;
            ASSERT_EQ(tx.open("127.0.0.1", 0), 0);
            std::vector<std::string> sent;
            for (std::size_t k = 0; k < batches[b].size(); ++k)
                sent.push_back(batchDatagram(int(k), batches[b][k]));
            std::string whole;
            for (const auto& d : sent) whole += d;
            std::vector<UdpSocket::Datagram> batch;
            std::size_t at = 0;
            for (const auto& d : sent) {
                batch.push_back({endToEnd ? whole.data() + at : d.data(), static_cast<int>(d.size())});
                at += d.size();
            }
            ASSERT_EQ(tx.sendBatchNow(batch.data(), batch.size(), "127.0.0.1", peer.port()), 0);
            for (std::size_t k = 0; k < sent.size(); ++k) {
                std::string got;
                ASSERT_TRUE(peer.receive(got)) << "datagram " << k;
                ASSERT_EQ(got, sent[k]) << "datagram " << k;
            }
            std::string extra;
            EXPECT_FALSE(peer.receive(extra, 50));
            EXPECT_EQ(tx.stats().sent, sent.size());
            EXPECT_EQ(tx.stats().sendErrors, 0u);
        }
}

// A refused datagram refuses the whole batch before anything is sent; an empty batch is refused too.
TEST(UdpSocketTest, BatchWithABadDatagramSendsNothing) {
    fixtures::UdpPeer peer;
    UdpSocket tx;
    ASSERT_EQ(tx.open("127.0.0.1", 0), 0);
    const std::string good(100, 'g');
    const std::vector<UdpSocket::Datagram> bad = {{good.data(), 100}, {nullptr, 10}};
    EXPECT_EQ(tx.sendBatchNow(bad.data(), bad.size(), "127.0.0.1", peer.port()), -1);
    const std::vector<UdpSocket::Datagram> empty = {{good.data(), 100}, {good.data(), 0}};
    EXPECT_EQ(tx.sendBatchNow(empty.data(), empty.size(), "127.0.0.1", peer.port()), -1);
    EXPECT_EQ(tx.sendBatchNow(bad.data(), 0, "127.0.0.1", peer.port()), -1);
    EXPECT_EQ(tx.sendBatchNow(bad.data(), 1, "not-an-ip", peer.port()), -1);
    std::string got;
    EXPECT_FALSE(peer.receive(got, 50));
    EXPECT_EQ(tx.stats().sent, 0u);
}

// Moves the calling thread into a network namespace of its own (sockets it makes live there) and brings
// that namespace's loopback link up, with `mtu` when given. False when no namespace can be made; a link
// that cannot be set up fails the test.
bool ownNetworkWithLoopback(int mtu = 0) {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    EXPECT_TRUE(mtu == 0 || ioctl(ctl, SIOCSIFMTU, &ifr) == 0);
    EXPECT_EQ(ioctl(ctl, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    EXPECT_EQ(ioctl(ctl, SIOCSIFFLAGS, &ifr), 0);
    close(ctl);
    return true;
}

// Where the kernel will not segment (here: packets longer than the link's MTU, in a network namespace
// of the test's own), the batch still arrives whole, as single datagrams, and the socket says so once.
TEST(UdpSocketTest, BatchFallsBackToSingleDatagramsWhenSegmentingIsRefused) {
    testutil::LogCapture log;
    bool skipped = false;
    std::thread inNamespace([&] {
        if (!ownNetworkWithLoopback(1000)) {
            skipped = true;
            return;
        }

        fixtures::UdpPeer peer;
        UdpSocket tx;
        ASSERT_EQ(tx.open("127.0.0.1", 0), 0);
        std::vector<std::string> sent;
        for (int k = 0; k < 6; ++k) sent.push_back(batchDatagram(k, k == 5 ? 300 : 1200));
        std::string whole;
        for (const auto& d : sent) whole += d;
        // The first round end to end in one buffer, as the fan-out lays a frame out (the refusal must be
        // seen there too), the second from datagrams apart.
        for (int round = 0; round < 2; ++round) {
            std::vector<UdpSocket::Datagram> batch;
            std::size_t at = 0;
            for (const auto& d : sent) {
                batch.push_back({round == 0 ? whole.data() + at : d.data(), static_cast<int>(d.size())});
                at += d.size();
            }
            ASSERT_EQ(tx.sendBatchNow(batch.data(), batch.size(), "127.0.0.1", peer.port()), 0);
            for (std::size_t k = 0; k < sent.size(); ++k) {
                std::string got;
                ASSERT_TRUE(peer.receive(got)) << "round " << round << " datagram " << k << " sent "
                                               << tx.stats().sent << " errors " << tx.stats().sendErrors;
                ASSERT_EQ(got, sent[k]);
            }
        }
        EXPECT_EQ(tx.stats().sent, 2 * sent.size());
    });
    inNamespace.join();
    if (skipped) GTEST_SKIP() << "no network namespace for this process";
    EXPECT_EQ(log.count("Udp segmented send refused"), 1);
}

// On a shared loop, what the socket buffer cannot take waits in the queue and goes out, in order, once
// there is room; every send meanwhile queues behind it, and once the queue is empty sends go at once
// again. The buffer is made to fill in a network namespace of the test's own, whose loopback link
// passes datagrams through a rate-limited queue (on a plain loopback link the buffer never fills).
TEST(UdpSocketTest, SharedLoopQueuesBehindAFullBufferInOrder) {
    bool skipped = false;
    std::thread inNamespace([&] {
        if (!ownNetworkWithLoopback()) {
            skipped = true;
            return;
        }
        // Children start in this thread's namespace.
        platform::Child tc = platform::spawn({"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate",
                                              "20mbit", "burst", "16kb", "limit", "16mb"},
                                             {.quiet = true});
        if (tc.pid <= 0 || platform::waitChild(tc) != 0) {
            skipped = true;
            return;
        }

        fixtures::UdpPeer peer;
        constexpr int kCount = 3000;
        std::vector<std::string> got;
        std::thread reader([&] {
            std::string d;
            while (got.size() < kCount + 1 && peer.receive(d, 5000)) got.push_back(d);
        });
        UdpSocket::Options options;
        options.loop = &zvmg::EventLoop::shared();
        UdpSocket tx(options);
        ASSERT_EQ(tx.open("127.0.0.1", 0), 0);
        sockaddr_in to{};
        ASSERT_TRUE(tx.destination("127.0.0.1", peer.port(), to));
        // Made before sending, so that sends come faster than the link takes them (also under sanitizers).
        std::vector<std::string> sent;
        for (int k = 0; k <= kCount; ++k) sent.push_back(batchDatagram(k, 1200));
        std::size_t mostQueued = 0;
        for (int k = 0; k < kCount; ++k) {
            // Single datagrams and batches of three take the same path.
            if (k % 4 == 0) {
                ASSERT_EQ(tx.sendNowTo(sent[k].data(), static_cast<int>(sent[k].size()), to), 0);
            } else if (k % 4 == 3) {
                std::vector<UdpSocket::Datagram> batch;
                for (int j = k - 2; j <= k; ++j)
                    batch.push_back({sent[j].data(), static_cast<int>(sent[j].size())});
                ASSERT_EQ(tx.sendBatchNowTo(batch.data(), batch.size(), to), 0);
            }
            mostQueued = std::max(mostQueued, tx.queuedCount());
        }
        for (int w = 0; w < 500 && tx.queuedCount() > 0; ++w) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(tx.queuedCount(), 0u);
        // The queue is empty again: the next datagram is not queued.
        ASSERT_EQ(tx.sendNowTo(sent.back().data(), static_cast<int>(sent.back().size()), to), 0);
        EXPECT_EQ(tx.queuedCount(), 0u);
        reader.join();
        // Every datagram once, unchanged. The slowed link may swap datagrams close to each other (its
        // queue is emptied on more than one processor, each handing its share to the receiver), so order
        // is checked with some slack: a send that skipped the queue would overtake all of it.
        ASSERT_EQ(got.size(), sent.size());
        auto sorted = got;
        std::sort(sorted.begin(), sorted.end(),
                  [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
        ASSERT_EQ(sorted, sent);
        constexpr int kSlack = 64;
        ASSERT_GT(mostQueued, static_cast<std::size_t>(4 * kSlack))
            << "the socket buffer hardly filled (" << mostQueued << " queued at most)";
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_LE(std::stoi(got[i]), static_cast<int>(i) + kSlack) << "arrival " << i;
        const auto stats = tx.stats();
        EXPECT_EQ(stats.sent, sent.size());
        EXPECT_EQ(stats.queueDrops, 0u);
        EXPECT_EQ(stats.sendErrors, 0u);
    });
    inNamespace.join();
    if (skipped) GTEST_SKIP() << "no network namespace or no tc for this process";
}

}  // namespace

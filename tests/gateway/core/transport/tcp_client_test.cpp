#include "core/transport/tcp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/loopback_peers.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using zvmg::TCP_CONNECTED;
using zvmg::TCP_DISCONNECTED;
using zvmg::TcpClient;

class Messages : public zvmg::IRecCloudSignalNotify {
  public:
    void onRecv(char* data, int len) override {
        std::unique_lock lock(mutex_);
        got_.emplace_back(data, static_cast<size_t>(len));
        zeroAfter_ = zeroAfter_ && data[len] == 0;
        cv_.notify_all();
        if (block_) cv_.wait(lock, [&] { return !block_; });
    }
    bool waitCount(size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    }
    std::vector<std::string> got() {
        std::lock_guard lock(mutex_);
        return got_;
    }
    bool zeroAfter() {
        std::lock_guard lock(mutex_);
        return zeroAfter_;
    }
    // While blocked, the receive thread stays inside onRecv.
    void block(bool on) {
        std::lock_guard lock(mutex_);
        block_ = on;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> got_;
    bool zeroAfter_ = true;
    bool block_ = false;
};

// A client connected to a fresh loopback server, with a receiver set. The client goes first.
struct Link {
    explicit Link(TcpClient::Timings timings = {}, fixtures::TcpServer::Options options = {})
        : server(options), client(timings) {
        client.setReceiver(&rx);
        connected = client.connect_("127.0.0.1", server.port()) == 0 && server.waitConnections(1);
    }
    fixtures::TcpServer server;
    Messages rx;
    TcpClient client;
    bool connected = false;
};

// What the server sends, piece by piece (each its own segment), and the messages the receiver must get.
TEST(TcpClientTest, FramingTable) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> messages;
        size_t maxMessage = 1 << 20;
    };
    const std::string big(100000, 'b');
    const std::string block(5120, 'k');
    const std::vector<Case> cases = {
        {"two in one segment", {"one$two$"}, {"one", "two"}},
        {"empty pieces are dropped", {"$one$$two$$$"}, {"one", "two"}},
        {"split message", {"{\"cmd\":", "\"heartBeat\"}$"}, {"{\"cmd\":\"heartBeat\"}"}},
        {"split at the frame end", {"hello", "$", "x$"}, {"hello", "x"}},
        {"joined and split", {"a$b", "c$d", "$"}, {"a", "bc", "d"}},
        {"a full buffer without frame end", {block, "tail$"}, {block + "tail"}},
        {"one large message", {big.substr(0, 40000), big.substr(40000), "$"}, {big}},
        {"zero bytes are kept", {std::string("a\0b$", 4)}, {std::string("a\0b", 3)}},
        {"unfinished text is held back", {"done$", "unfinished"}, {"done"}},
        {"over the limit: discarded up to its frame end",
         {std::string(50, 'x'), std::string(30, 'x') + "$ok$"},
         {"ok"},
         64},
        {"exactly the limit is kept", {std::string(64, 'y') + "$"}, {std::string(64, 'y')}, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient::Timings t;
        t.maxMessage = c.maxMessage;
        Link link(t);
        ASSERT_TRUE(link.connected);
        ASSERT_TRUE(link.server.sendPieces(0, c.pieces));
        ASSERT_TRUE(link.rx.waitCount(c.messages.size()));
        std::this_thread::sleep_for(30ms);  // nothing more may come
        EXPECT_EQ(link.rx.got(), c.messages);
        EXPECT_TRUE(link.rx.zeroAfter());
    }
}

TEST(TcpClientTest, DefaultLimitDiscardsAnOverlongMessageAndCarriesOn) {
    testutil::LogCapture log;
    Link link;
    ASSERT_TRUE(link.connected);
    ASSERT_TRUE(link.server.send(0, "first$" + std::string((1 << 20) + 10, 'z')));
    ASSERT_TRUE(link.server.send(0, std::string(100000, 'z') + "$second$"));
    ASSERT_TRUE(link.rx.waitCount(2));
    EXPECT_EQ(link.rx.got(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(log.count("discarded up to the next"), 1);
    EXPECT_EQ(link.client.getState(), TCP_CONNECTED);
}

TEST(TcpClientTest, ReceivedMessagesAreLoggedWithoutSecrets) {
    testutil::LogCapture log;
    Link link;
    ASSERT_TRUE(link.connected);
    const std::string msg =
        R"({"cmd":"register","data":[{"turnServerPassword":"pw-91","turnServerUser":"u"}]})";
    // Split inside the secret, so no piece alone shows it whole.
    ASSERT_TRUE(link.server.sendPieces(0, {msg.substr(0, 50), msg.substr(50) + "$"}));
    ASSERT_TRUE(link.rx.waitCount(1));
    EXPECT_EQ(link.rx.got()[0], msg);  // the receiver gets the text itself; it logs it once parsed
    for (auto& line : log.lines()) EXPECT_EQ(line.find("pw-"), std::string::npos) << line;
    EXPECT_TRUE(log.contains("Tcp Recv Msg Thrd Id = "));
    EXPECT_TRUE(log.contains("connect signal server success."));
}

// Many threads sending large frames to a reader that takes them slowly: every frame arrives whole.
TEST(TcpClientTest, ConcurrentSendersNeverInterleaveFrames) {
    fixtures::TcpServer::Options o;
    o.readChunk = 16384;
    o.readPause = 100us;
    Link link({}, o);
    ASSERT_TRUE(link.connected);
    TcpClient& client = link.client;
    fixtures::TcpServer& server = link.server;

    constexpr int kThreads = 8;
    constexpr int kFrames = 500;
    constexpr size_t kSize = 8192;
    auto frame = [&](int t, int i) {
        std::string head = std::to_string(t) + ":" + std::to_string(i) + ":";
        std::string f = head;
        f.resize(kSize, static_cast<char>('a' + (t * 7 + i) % 26));
        return f;
    };
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                std::string f = frame(t, i);
                if (client.sendData(f.data(), static_cast<int>(f.size()), nullptr, 0) != 0) ++failures;
            }
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(failures.load(), 0);
    const size_t total = size_t(kThreads) * kFrames * (kSize + 1);
    ASSERT_TRUE(server.waitReceived(0, total, 60s));
    std::string all = server.received(0);
    ASSERT_EQ(all.size(), total);
    std::vector<int> next(kThreads, 0);
    size_t pos = 0;
    for (int n = 0; n < kThreads * kFrames; ++n) {
        size_t end = all.find('$', pos);
        ASSERT_NE(end, std::string::npos);
        std::string f = all.substr(pos, end - pos);
        int t = std::stoi(f);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_EQ(f, frame(t, next[t])) << "frame " << n;
        ++next[t];
        pos = end + 1;
    }
    EXPECT_EQ(client.getState(), TCP_CONNECTED);
}

// A cloud server that reads 64 KiB/s, with small socket buffers so that it pushes back at once.
fixtures::TcpServer::Options slowReader() {
    fixtures::TcpServer::Options o;
    o.readChunk = 4096;
    o.readPause = 62500us;
    o.recvBuffer = 16384;
    return o;
}

TcpClient::Timings smallBuffer(TcpClient::Timings t = {}) {
    t.sendBuffer = 16384;
    return t;
}

// A large answer to a slow server does not hold back the next message: the keep-alive is queued
// behind it while the server has read only part of the answer, and everything arrives whole and in
// order.
TEST(TcpClientTest, SlowServerHoldsNoSenderBack) {
    Link link(smallBuffer(), slowReader());
    ASSERT_TRUE(link.connected);
    auto& [server, rx, client, connected] = link;
    const std::string big(32 * 1024, 'a');
    constexpr int kBig = 8;  // 256 KiB: about 4 s of the server's reading
    for (int i = 0; i < kBig; ++i) ASSERT_EQ(client.sendData(big.data(), int(big.size()), nullptr, 0), 0);
    ASSERT_EQ(client.sendData("keep-alive", 10, nullptr, 0), 0);
    EXPECT_LT(server.received(0).size(), kBig * big.size() / 2) << "the caller waited for the server";
    const std::size_t total = kBig * (big.size() + 1) + 11;
    ASSERT_TRUE(server.waitReceived(0, total, 20s));
    std::string expected;
    for (int i = 0; i < kBig; ++i) expected += big + "$";
    expected += "keep-alive$";
    EXPECT_EQ(server.received(0), expected);
    EXPECT_EQ(client.getState(), TCP_CONNECTED);
}

// A server that falls behind for longer than the send time-out loses the connection (the next
// connect_ makes a new one); no send waits meanwhile, and a stop in the middle of a blocked write
// returns at once.
TEST(TcpClientTest, QueueFullForTheSendTimeoutDropsTheConnectionAndStopIsPrompt) {
    testutil::LogCapture log;
    TcpClient::Timings t = smallBuffer();
    t.sendQueueLimit = 4;
    t.sendTimeout = 300ms;
    Link link(t, slowReader());
    ASSERT_TRUE(link.connected);
    auto& [server, rx, client, connected] = link;
    const std::string big(64 * 1024, 'b');
    auto slowest = std::chrono::steady_clock::duration::zero();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (client.getState() == TCP_CONNECTED && std::chrono::steady_clock::now() < until) {
        auto start = std::chrono::steady_clock::now();
        client.sendData(big.data(), int(big.size()), nullptr, 0);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(client.getState(), TCP_DISCONNECTED);
    EXPECT_LT(slowest, 200ms) << "a send waited for the server";
    // Whichever send time-out comes first: the queue's or the writer's.
    EXPECT_TRUE(log.contains("Tcp send queue full for") || log.contains("tcp disConnected..."));
    EXPECT_TRUE(server.waitPeerClosed(0, 10s));
    EXPECT_EQ(client.connect_("127.0.0.1", server.port()), 0);
    ASSERT_TRUE(server.waitConnections(2));

    // A writer blocked on the slow server (default 5 s send time-out) does not hold up the stop.
    TcpClient::Timings slow = smallBuffer();
    fixtures::TcpServer slowServer(slowReader());
    auto stopping = std::make_unique<TcpClient>(slow);
    ASSERT_EQ(stopping->connect_("127.0.0.1", slowServer.port()), 0);
    for (int i = 0; i < 16; ++i) stopping->sendData(big.data(), int(big.size()), nullptr, 0);
    std::this_thread::sleep_for(100ms);  // the writer is inside a write now
    auto start = std::chrono::steady_clock::now();
    stopping.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A send into a connection the server has closed fails and marks it lost; SIGPIPE does not end the
// process. The receive thread is held inside a call so that it cannot notice the close first.
TEST(TcpClientTest, SendAfterThePeerClosedDoesNotKillTheProcess) {
    testutil::LogCapture log;
    Link link;
    ASSERT_TRUE(link.connected);
    auto& [server, rx, client, connected] = link;
    rx.block(true);
    ASSERT_TRUE(server.send(0, "hold$"));
    ASSERT_TRUE(rx.waitCount(1));
    server.closeConnection(0, false);
    ASSERT_TRUE(server.waitPeerClosed(0));
    int result = 0;
    for (int i = 0; i < 100 && result == 0; ++i) {
        result = client.sendData("ping", 4, nullptr, 0);
        if (result == 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(client.getState(), TCP_DISCONNECTED);
    EXPECT_TRUE(log.contains("tcp disConnected..."));
    EXPECT_EQ(client.sendData("ping", 4, nullptr, 0), 0);  // dropped while disconnected
    rx.block(false);
}

TEST(TcpClientTest, ResetAndOrderlyCloseBothDisconnect) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        testutil::LogCapture log;
        Link link;
        ASSERT_TRUE(link.connected);
        auto& server = link.server;
        auto& client = link.client;
        EXPECT_EQ(client.getState(), TCP_CONNECTED);
        server.closeConnection(0, reset);
        ASSERT_TRUE(testutil::waitFor([&] { return client.getState() == TCP_DISCONNECTED; }, 3s));
        EXPECT_TRUE(log.contains("Tcp Server Disconnect the connection..."));
        EXPECT_EQ(client.sendData("x", 1, nullptr, 0), 0);
        // The same address connects anew.
        EXPECT_EQ(client.connect_("127.0.0.1", server.port()), 0);
        ASSERT_TRUE(server.waitConnections(2));
        EXPECT_EQ(client.sendData("again", 5, nullptr, 0), 0);
        EXPECT_TRUE(server.waitReceived(1, 6));
        EXPECT_EQ(server.received(1), "again$");
    }
}

TEST(TcpClientTest, ConnectKeepsTheSameAddressAndReconnectsToAnother) {
    fixtures::TcpServer a;
    fixtures::TcpServer b;
    Messages rx;
    TcpClient client;
    client.setReceiver(&rx);
    EXPECT_EQ(client.sendData("early", 5, nullptr, 0), 0);  // not connected: nothing sent
    ASSERT_EQ(client.connect_("127.0.0.1", a.port()), 0);
    EXPECT_EQ(client.connect_("127.0.0.1", a.port()), 1);
    ASSERT_TRUE(a.waitConnections(1));
    EXPECT_EQ(a.connections(), 1u);
    ASSERT_EQ(client.sendData("to-a", 4, "10.0.0.1", 1), 0);  // ip and port are ignored
    ASSERT_TRUE(a.waitReceived(0, 5));

    ASSERT_EQ(client.connect_("127.0.0.1", b.port()), 0);
    EXPECT_TRUE(a.waitPeerClosed(0));
    ASSERT_TRUE(b.waitConnections(1));
    ASSERT_EQ(client.sendData("to-b", 4, nullptr, 0), 0);
    ASSERT_TRUE(b.waitReceived(0, 5));
    EXPECT_EQ(a.received(0), "to-a$");
    EXPECT_EQ(b.received(0), "to-b$");
    ASSERT_TRUE(b.send(0, "from-b$"));
    ASSERT_TRUE(rx.waitCount(1));
    EXPECT_EQ(rx.got()[0], "from-b");

    // setDisconnected makes the next connect_ to the same address a new connection.
    client.setDisconnected();
    EXPECT_EQ(client.getState(), TCP_DISCONNECTED);
    ASSERT_EQ(client.connect_("127.0.0.1", b.port()), 0);
    ASSERT_TRUE(b.waitConnections(2));
    EXPECT_TRUE(b.waitPeerClosed(0));
}

TEST(TcpClientTest, RefusedSendsAndConnects) {
    TcpClient client;
    EXPECT_EQ(client.sendData(nullptr, 3, nullptr, 0), -1);
    EXPECT_EQ(client.sendData("abc", 0, nullptr, 0), -1);
    EXPECT_EQ(client.sendData("abc", -1, nullptr, 0), -1);
    EXPECT_EQ(client.sendData("a$b", 3, nullptr, 0), -2);

    // A port nobody listens on.
    int closedPort;
    {
        fixtures::UdpPeer probe;  // an ephemeral port number, free for TCP in practice
        closedPort = probe.port();
    }
    struct Case {
        const char* ip;
        int port;
    };
    const std::vector<Case> cases = {
        {nullptr, 80},
        {"", 80},
        {"127.0.0.1", 0},
        {"127.0.0.1", -1},
        {"127.0.0.1", 65536},
        {"host", 80},
        {"127.0.0.1 ", 80},
        {"::1", 80},
        {"127.000000000000000000000000.0.1", 80},
        {"127.0.0.1", closedPort},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client.connect_(c.ip, c.port), -1) << (c.ip ? c.ip : "null") << ":" << c.port;
        EXPECT_EQ(client.getState(), TCP_DISCONNECTED);
    }
}

// A server whose accept queue is full never answers: connect_ gives up after its time-out.
TEST(TcpClientTest, ConnectGivesUpAfterItsTimeout) {
    fixtures::TcpServer::Options o;
    o.backlog = 0;
    o.accept = false;
    fixtures::TcpServer server(o);
    // Fill the queue with connections that are never accepted.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        auto addr = fixtures::loopback(server.port());
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
    TcpClient::Timings t;
    t.connectTimeout = 300ms;
    TcpClient client(t);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.connect_("127.0.0.1", server.port()), -1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(client.getState(), TCP_DISCONNECTED);
    for (int fd : fillers) close(fd);
}

// A receiver that tries to reconnect from inside onRecv is refused instead of deadlocking.
TEST(TcpClientTest, ConnectFromInsideOnRecvIsRefused) {
    struct Reconnecting : zvmg::IRecCloudSignalNotify {
        TcpClient* client = nullptr;
        int port = 0;
        std::atomic<int> result{99};
        void onRecv(char*, int) override { result = client->connect_("127.0.0.1", port + 1); }
    } rx;
    fixtures::TcpServer server;
    TcpClient client;
    rx.client = &client;
    rx.port = server.port();
    client.setReceiver(&rx);
    ASSERT_EQ(client.connect_("127.0.0.1", server.port()), 0);
    ASSERT_TRUE(server.waitConnections(1));
    ASSERT_TRUE(server.send(0, "go$"));
    ASSERT_TRUE(testutil::waitFor([&] { return rx.result.load() != 99; }));
    EXPECT_EQ(rx.result.load(), -1);
}

}  // namespace

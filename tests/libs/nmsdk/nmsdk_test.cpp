// The management platform's MQTT library against a real mosquitto broker on 127.0.0.1: delivery with
// exact lengths, a broker that comes late or restarts (reconnect, subscriptions made again, QoS 1 queued
// while offline and sent first), the persistent session, a broker host or name service that never
// answers, the offline queue's bound, and the MAC address rules.

#include "nmsdk/nmsdk.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "fixtures/mqtt_broker.h"
#include "fixtures/name_service.h"
#include "platform/name_lookup.h"

namespace {

using namespace std::chrono_literals;

struct Got {
    std::string topic;
    std::string payload;
    int size;
    int qos;
};

// What the callbacks saw; the library's user pointer points here.
struct Sink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Got> messages;
    std::vector<int> states;

    template <class P>
    bool wait(P pred, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return pred(); });
    }
    bool waitMessage(const std::string& topic, Got* out = nullptr, std::chrono::milliseconds timeout = 10s) {
        return wait(
            [&] {
                for (auto& m : messages)
                    if (m.topic == topic) {
                        if (out) *out = m;
                        return true;
                    }
                return false;
            },
            timeout);
    }
    // Called with the mutex held (inside wait) or not.
    std::size_t statesLocked(int s) {
        return static_cast<std::size_t>(std::count(states.begin(), states.end(), s));
    }
    std::size_t stateCount(int s) {
        std::lock_guard lock(mutex);
        return statesLocked(s);
    }
};

void onConnect(int state, void* user) {
    auto* s = static_cast<Sink*>(user);
    std::lock_guard lock(s->mutex);
    s->states.push_back(state);
    s->cv.notify_all();
}

void onMessage(const char* topic, const char* msg, int size, int qos, int, unsigned int, int, const char*,
               void* user) {
    auto* s = static_cast<Sink*>(user);
    std::lock_guard lock(s->mutex);
    s->messages.push_back({topic, std::string(msg, static_cast<std::size_t>(size)), size, qos});
    s->cv.notify_all();
}

class NmSdk : public ::testing::Test {
  protected:
    void SetUp() override { nmsdk::setTimings({.reconnectMinSeconds = 1, .reconnectMaxSeconds = 2}); }
    void TearDown() override { nm_mqtt_exit(); }
    int init(int port) {
        return nm_mqtt_init("127.0.0.1", port, "nmsdk-test", 0, onConnect, onMessage, &sink_);
    }

    Sink sink_;
};

// Payloads travel both ways with their exact length, NUL bytes included, and the receive callback's
// payload is followed by a NUL that its size does not count.
TEST_F(NmSdk, DeliversExactBytesBothWays) {
    fixtures::MosquittoBroker broker;
    fixtures::MqttPeer platform(broker.port());
    ASSERT_TRUE(platform.subscribe("up/#"));
    ASSERT_EQ(init(broker.port()), 0);
    ASSERT_TRUE(sink_.wait([&] { return !sink_.states.empty(); }));
    EXPECT_EQ(sink_.states.front(), 0);
    ASSERT_EQ(nm_mqtt_subscribe("down/x", 1), 0);
    // The subscription is made on the network thread; a retained-free probe shows when it is live.
    ASSERT_TRUE(testutil::waitFor([&] {
        platform.publish("down/x", "probe");
        return sink_.waitMessage("down/x", nullptr, 200ms);
    }));

    const std::string binary("a\0b\nc", 5);
    ASSERT_TRUE(platform.publish("down/x", binary));
    ASSERT_TRUE(sink_.wait([&] {
        for (auto& m : sink_.messages)
            if (m.payload == binary) return true;
        return false;
    }));

    ASSERT_EQ(nm_mqtt_publish("up/y", binary.data(), static_cast<int>(binary.size()), 1, 0, 0, 2004, nullptr),
              0);
    fixtures::MqttReceived r;
    ASSERT_TRUE(platform.waitTopic("up/y", &r));
    EXPECT_EQ(r.payload, binary);

    // After unsubscribing nothing more arrives on the topic.
    ASSERT_EQ(nm_mqtt_unsubscribe("down/x"), 0);
    std::this_thread::sleep_for(300ms);
    std::size_t before;
    {
        std::lock_guard lock(sink_.mutex);
        before = sink_.messages.size();
    }
    ASSERT_TRUE(platform.publish("down/x", "late"));
    EXPECT_FALSE(sink_.wait([&] { return sink_.messages.size() > before; }, 500ms));
}

// No broker at init: the client runs anyway, a subscription made offline and a QoS 1 publish made
// offline take effect once the broker comes; QoS 0 offline fails.
TEST_F(NmSdk, BrokerThatComesLateGetsRecordedSubscriptionsAndQueuedPublishes) {
    fixtures::MosquittoBroker broker;
    // The platform's session is kept by the broker, so it gets the queued message whenever it is back.
    fixtures::MqttPeer platform(broker.port(), "platform");
    ASSERT_TRUE(platform.subscribe("up/#"));
    broker.stop();

    ASSERT_EQ(init(broker.port()), 0);
    ASSERT_EQ(nm_mqtt_subscribe("down/late", 1), 0);
    ASSERT_EQ(nm_mqtt_publish("up/queued", "q1", 2, 1, 0, 0, 38913, nullptr), 0);
    EXPECT_EQ(nm_mqtt_publish("up/lost", "q0", 2, 0, 0, 0, 0, nullptr), -3);
    EXPECT_EQ(sink_.stateCount(0), 0u);

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(sink_.wait([&] { return sink_.statesLocked(0) > 0; }, 15s));
    fixtures::MqttReceived r;
    ASSERT_TRUE(platform.waitTopic("up/queued", &r, 15s));
    EXPECT_EQ(r.payload, "q1");
    ASSERT_TRUE(testutil::waitFor(
        [&] {
            platform.publish("down/late", "hello");
            return sink_.waitMessage("down/late", nullptr, 200ms);
        },
        10s));
}

// A broker restart: state 1 then 0 again, the subscriptions work again without a new subscribe, and a
// QoS 1 publish made while the broker was down arrives after it is back.
TEST_F(NmSdk, BrokerRestartReplaysSubscriptionsAndSendsWhatWasQueued) {
    fixtures::MosquittoBroker broker;
    fixtures::MqttPeer platform(broker.port(), "platform");
    ASSERT_TRUE(platform.subscribe("up/#"));
    ASSERT_EQ(init(broker.port()), 0);
    ASSERT_TRUE(sink_.wait([&] { return sink_.statesLocked(0) == 1; }));
    ASSERT_EQ(nm_mqtt_subscribe("down/r", 1), 0);

    broker.stop();
    ASSERT_TRUE(sink_.wait([&] { return sink_.statesLocked(1) > 0; }));
    ASSERT_EQ(nm_mqtt_publish("up/while-down", "w", 1, 1, 0, 0, 2004, nullptr), 0);

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(sink_.wait([&] { return sink_.statesLocked(0) == 2; }, 15s));
    fixtures::MqttReceived r;
    ASSERT_TRUE(platform.waitTopic("up/while-down", &r, 15s));
    EXPECT_EQ(r.payload, "w");
    ASSERT_TRUE(testutil::waitFor(
        [&] {
            platform.publish("down/r", "again");
            return sink_.waitMessage("down/r", nullptr, 200ms);
        },
        10s));
}

// The broker listens on 127.0.0.1 only and is reached by the name localhost within one attempt, also
// where the hosts file names ::1 first (Debian's does). Without namespaces, so that the thread checkers
// see the look-up.
TEST_F(NmSdk, BrokerNamedLocalhostIsReachedInOneAttempt) {
    fixtures::MosquittoBroker broker;
    nmsdk::setTimings({.reconnectMinSeconds = 60, .reconnectMaxSeconds = 60, .connectTimeoutSeconds = 6});
    ASSERT_EQ(nm_mqtt_init("localhost", broker.port(), "nmsdk-test", 0, onConnect, onMessage, &sink_), 0);
    EXPECT_TRUE(sink_.wait([&] { return sink_.statesLocked(0) > 0; }, 20s));
    EXPECT_EQ(sink_.stateCount(1), 0u);
}

// The offline queue holds nmQueueLimit messages; the next is refused.
TEST_F(NmSdk, OfflineQueueIsBounded) {
    fixtures::MosquittoBroker broker(/*startNow=*/false);
    ASSERT_EQ(init(broker.port()), 0);
    for (std::size_t i = 0; i < nmQueueLimit; ++i)
        ASSERT_EQ(nm_mqtt_publish("up/q", "x", 1, 1, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(nm_mqtt_publish("up/q", "x", 1, 1, 0, 0, 0, nullptr), -3);
}

// A broker that accepts no connection: its accept queue is full, so our SYNs are dropped and a blocking
// connect would wait for minutes.
struct SilentBroker {
    SilentBroker() : server(options()) {
        for (int i = 0; i < 4; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            auto addr = fixtures::loopback(server.port());
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers.push_back(fd);
        }
    }
    ~SilentBroker() {
        for (int fd : fillers) close(fd);
    }
    static fixtures::TcpServer::Options options() {
        fixtures::TcpServer::Options o;
        o.backlog = 0;
        o.accept = false;
        return o;
    }
    fixtures::TcpServer server;
    std::vector<int> fillers;
};

// The silent host: each attempt is given up at the connect time-out (reported once), and exit returns
// at once although the connect never completes.
TEST_F(NmSdk, SilentBrokerHostNeitherHoldsTheClientNorItsExit) {
    SilentBroker silent;
    nmsdk::setTimings({.reconnectMinSeconds = 1, .reconnectMaxSeconds = 1, .connectTimeoutSeconds = 1});
    std::vector<std::string> lines;
    std::mutex linesMutex;
    static std::function<void(const char*, int)> logTo;
    logTo = [&](const char* text, int n) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(text, static_cast<std::size_t>(n));
    };
    nm_set_log_func([](int, const char* text, int n) { logTo(text, n); });
    ASSERT_EQ(init(silent.server.port()), 0);
    ASSERT_TRUE(sink_.wait([&] { return sink_.statesLocked(1) > 0; }, 5s));
    // A second attempt under way when exit comes.
    std::this_thread::sleep_for(1500ms);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(nm_mqtt_exit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    nm_set_log_func(nullptr);
    EXPECT_EQ(sink_.stateCount(0), 0u);
    EXPECT_EQ(sink_.stateCount(1), 1u);
    std::lock_guard lock(linesMutex);
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("no answer within 1 s") != std::string::npos; }),
              1);
}

// A name service that never answers. The look-up cannot be interrupted, so it is shown in a child
// process with a network and mount namespace of its own: its resolv.conf names a DNS socket on its own
// loopback that reads nothing. Exit codes: 0 shown, kChildSkipped the namespace could not be made.
int slowLookupChild() {
    if (!fixtures::ownNetworkAndMounts()) return fixtures::kChildSkipped;
    fixtures::SilentNameServer dns;
    if (!dns.ok()) return fixtures::kChildSkipped;

    Sink sink;
    nmsdk::setTimings({.reconnectMinSeconds = 1, .reconnectMaxSeconds = 1, .connectTimeoutSeconds = 1});
    if (nm_mqtt_init("mqtt-broker.zvmg-test", 1883, "nmsdk-test", 0, onConnect, onMessage, &sink) != 0)
        return 3;
    // The first attempt gave up on the look-up; the next one waits for the same look-up again.
    if (!sink.wait([&] { return sink.statesLocked(1) > 0; }, 5s)) return 4;
    std::this_thread::sleep_for(1200ms);
    const auto start = std::chrono::steady_clock::now();
    nm_mqtt_exit();
    const bool prompt = std::chrono::steady_clock::now() - start < 2s;
    // The look-up was really stuck: nothing answered on the DNS socket, and the broker was never seen.
    if (!dns.asked(0ms)) return 5;
    return prompt && sink.stateCount(0) == 0 ? 0 : 6;
}

// Runs `child` in a forked process (see fixtures/name_service.h) and checks its exit code.
template <class F>
void expectChildShows(F child, const char* what = "") {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from threads";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    const int rc = fixtures::inChild(child);
    if (rc == fixtures::kChildSkipped) GTEST_SKIP() << what << ": no namespaces here";
    EXPECT_EQ(rc, 0) << what;
}

TEST_F(NmSdk, NameServiceThatNeverAnswersHoldsNoExit) {
    expectChildShows(slowLookupChild);
}

// A listener on [::1]:port that never accepts: its accept queue is full, so further SYNs are dropped.
struct SilentOnIpv6Loopback {
    explicit SilentOnIpv6Loopback(int port) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 0) == 0;
        for (int i = 0; ok && i < 4; ++i) {
            fillers.push_back(socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    ~SilentOnIpv6Loopback() {
        for (int fd : fillers) close(fd);
        close(listener);
    }
    int listener = -1;
    bool ok = false;
    std::vector<int> fillers;
};

// A broker name whose first address (::1) has no broker: nothing listens there, or something that
// never answers. The broker on 127.0.0.1, the name's second address, must be reached within one
// attempt. In namespaces of its own, so the hosts file is the test's and nothing else listens.
int severalAddressesChild(bool silentFirst) {
    if (!fixtures::ownNetworkAndMounts() ||
        !fixtures::overlayFile("/etc/hosts", "::1 mqtt-broker.zvmg-test\n127.0.0.1 mqtt-broker.zvmg-test\n"))
        return fixtures::kChildSkipped;
    // The resolver puts ::1 first where IPv6 works; without it the case cannot be made.
    platform::NameLookup order("mqtt-broker.zvmg-test", SOCK_STREAM);
    if (!order.wait(std::chrono::steady_clock::now() + 10s)) return 3;
    const auto addresses = order.addresses(nullptr);
    if (addresses != std::vector<std::string>{"::1", "127.0.0.1"}) return fixtures::kChildSkipped;

    fixtures::MosquittoBroker broker;
    std::unique_ptr<SilentOnIpv6Loopback> silent;
    if (silentFirst) {
        silent = std::make_unique<SilentOnIpv6Loopback>(broker.port());
        if (!silent->ok) return 4;
    }
    Sink sink;
    // The back-off is longer than the test waits: only the first attempt counts.
    nmsdk::setTimings({.reconnectMinSeconds = 60, .reconnectMaxSeconds = 60, .connectTimeoutSeconds = 6});
    if (nm_mqtt_init("mqtt-broker.zvmg-test", broker.port(), "nmsdk-test", 0, onConnect, onMessage, &sink) !=
        0)
        return 5;
    const bool connected = sink.wait([&] { return sink.statesLocked(0) > 0; }, 20s);
    nm_mqtt_exit();
    return connected && sink.stateCount(1) == 0 ? 0 : 6;
}

TEST_F(NmSdk, EveryAddressOfTheBrokersNameIsTriedInOneAttempt) {
    expectChildShows([] { return severalAddressesChild(false); }, "first address refuses");
    expectChildShows([] { return severalAddressesChild(true); }, "first address never answers");
}

// The thread limit reached: init says so instead of ending the process, and an attempt whose look-up
// cannot get a thread fails and is retried; once threads are available again, the client connects.
// A user of its own (the limit does not bind root, and counts every thread of the user); the broker runs
// in the test's process.
int threadLimitChild(int port) {
    if (!fixtures::becomeUnprivilegedUser()) return fixtures::kChildSkipped;
    static std::mutex linesMutex;
    static std::string lines;
    nm_set_log_func([](int, const char* text, int n) {
        std::lock_guard lock(linesMutex);
        lines.append(text, static_cast<std::size_t>(n)).append("\n");
    });
    Sink sink;
    nmsdk::setTimings({.reconnectMinSeconds = 1, .reconnectMaxSeconds = 1, .connectTimeoutSeconds = 2});
    // Not even the network thread.
    if (!fixtures::limitTasks(1)) return fixtures::kChildSkipped;
    if (nm_mqtt_init("localhost", port, "nmsdk-test", 0, onConnect, onMessage, &sink) != -3) return 3;
    // The network thread but no look-up thread.
    if (!fixtures::limitTasks(2)) return 4;
    if (nm_mqtt_init("localhost", port, "nmsdk-test", 0, onConnect, onMessage, &sink) != 0) return 5;
    if (!sink.wait([&] { return sink.statesLocked(1) > 0; }, 10s)) return 6;
    {
        std::lock_guard lock(linesMutex);
        if (lines.find("(no thread for the name look-up") == std::string::npos) return 7;
    }
    if (!fixtures::limitTasks(64)) return 8;
    const bool connected = sink.wait([&] { return sink.statesLocked(0) > 0; }, 15s);
    nm_mqtt_exit();
    nm_set_log_func(nullptr);
    return connected ? 0 : 9;
}

TEST_F(NmSdk, NoThreadForTheLookUpIsAFailedAttemptNotTheProcessEnd) {
    fixtures::MosquittoBroker broker;
    expectChildShows([port = broker.port()] { return threadLimitChild(port); });
}

// With a client id the broker keeps the session: QoS 1 commands published while the client was away
// (between exit and the next init) arrive after it is back, in order, without a new subscribe.
TEST_F(NmSdk, PersistentSessionGetsWhatWasSentWhileAway) {
    fixtures::MosquittoBroker broker;
    // The platform listens too: once it has the last command, the broker has routed all three.
    fixtures::MqttPeer platform(broker.port());
    ASSERT_TRUE(platform.subscribe("down/cmd"));
    ASSERT_EQ(init(broker.port()), 0);
    ASSERT_EQ(nm_mqtt_subscribe("down/cmd", 1), 0);
    ASSERT_TRUE(testutil::waitFor([&] {
        platform.publish("down/cmd", "probe");
        return sink_.waitMessage("down/cmd", nullptr, 200ms);
    }));
    ASSERT_EQ(nm_mqtt_exit(), 0);
    {
        std::lock_guard lock(sink_.mutex);
        sink_.messages.clear();
    }
    for (const char* cmd : {"c1", "c2", "c3"}) ASSERT_TRUE(platform.publish("down/cmd", cmd));
    ASSERT_TRUE(platform.waitFor([](const fixtures::MqttReceived& m) { return m.payload == "c3"; }));

    ASSERT_EQ(init(broker.port()), 0);
    auto commands = [&] {
        std::vector<std::string> got;
        for (const auto& m : sink_.messages)
            if (m.payload != "probe") got.push_back(m.payload);
        return got;
    };
    EXPECT_TRUE(sink_.wait([&] { return commands().size() >= 3; }));
    std::lock_guard lock(sink_.mutex);
    EXPECT_EQ(commands(), (std::vector<std::string>{"c1", "c2", "c3"}));
}

// After a (re)connect what was queued offline goes out first and in order, even against a publish made
// the moment the connection is announced (here from the library's own log line).
TEST_F(NmSdk, QueuedMessagesGoOutFirstAndInOrder) {
    fixtures::MosquittoBroker broker;
    fixtures::MqttPeer platform(broker.port(), "platform");
    ASSERT_TRUE(platform.subscribe("up/#"));
    broker.stop();
    nm_set_log_func([](int, const char* text, int n) {
        if (std::string_view(text, static_cast<std::size_t>(n)).starts_with("connected to"))
            nm_mqtt_publish("up/live", "live", 4, 1, 0, 0, 0, nullptr);
    });
    ASSERT_EQ(init(broker.port()), 0);
    constexpr int kQueued = 200;
    for (int i = 0; i < kQueued; ++i) {
        const std::string p = "q" + std::to_string(i);
        ASSERT_EQ(nm_mqtt_publish("up/q", p.data(), static_cast<int>(p.size()), 1, 0, 0, 0, nullptr), 0);
    }
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(platform.waitTopic("up/live", nullptr, 15s));
    nm_set_log_func(nullptr);
    ASSERT_TRUE(testutil::waitFor([&] { return platform.count() >= kQueued + 1; }));
    std::vector<std::string> got;
    for (const auto& m : platform.received()) got.push_back(m.payload);
    std::vector<std::string> expected;
    for (int i = 0; i < kQueued; ++i) expected.push_back("q" + std::to_string(i));
    expected.push_back("live");
    EXPECT_EQ(got, expected);
}

TEST_F(NmSdk, BadArgumentsAndUseBeforeInit) {
    EXPECT_EQ(nm_mqtt_subscribe("t", 1), -2);
    EXPECT_EQ(nm_mqtt_publish("t", "x", 1, 1, 0, 0, 0, nullptr), -2);
    EXPECT_EQ(nm_mqtt_unsubscribe("t"), -2);
    EXPECT_EQ(nm_mqtt_exit(), 0);
    struct Case {
        const char* host;
        int port;
        int reserved;
    };
    for (Case c : {Case{nullptr, 1883, 0}, Case{"", 1883, 0}, Case{"127.0.0.1", 0, 0},
                   Case{"127.0.0.1", 70000, 0}, Case{"127.0.0.1", 1883, 1}})
        EXPECT_EQ(nm_mqtt_init(c.host, c.port, "id", c.reserved, onConnect, onMessage, &sink_), -1)
            << (c.host ? c.host : "(null)") << ":" << c.port;
    fixtures::MosquittoBroker broker(/*startNow=*/false);
    ASSERT_EQ(init(broker.port()), 0);
    EXPECT_EQ(nm_mqtt_subscribe(nullptr, 1), -1);
    EXPECT_EQ(nm_mqtt_subscribe("t", 3), -1);
    EXPECT_EQ(nm_mqtt_publish("t", nullptr, 3, 1, 0, 0, 0, nullptr), -1);
    EXPECT_EQ(nm_mqtt_publish("t", "x", -1, 1, 0, 0, 0, nullptr), -1);
}

// After exit returns no callback runs, even with messages still arriving.
TEST_F(NmSdk, NoCallbackAfterExit) {
    fixtures::MosquittoBroker broker;
    fixtures::MqttPeer platform(broker.port());
    ASSERT_TRUE(platform.waitConnected());
    ASSERT_EQ(init(broker.port()), 0);
    ASSERT_EQ(nm_mqtt_subscribe("down/flood", 0), 0);
    ASSERT_TRUE(testutil::waitFor([&] {
        platform.publish("down/flood", "p");
        return sink_.waitMessage("down/flood", nullptr, 100ms);
    }));
    for (int i = 0; i < 200; ++i) platform.publish("down/flood", "p");
    ASSERT_EQ(nm_mqtt_exit(), 0);
    std::size_t after;
    {
        std::lock_guard lock(sink_.mutex);
        after = sink_.messages.size() + sink_.states.size();
    }
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(sink_.mutex);
    EXPECT_EQ(sink_.messages.size() + sink_.states.size(), after);
}

TEST(NmSdkMac, InterfaceChoice) {
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
    struct Case {
        std::string route;
        std::vector<std::string> names;
        std::string expected;
    };
    const Case cases[] = {
        {header + "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\neth0\t00000000\t0101A8C0\t0003\t0\t0\t0"
                  "\t00000000\n",
         {"lo", "eth1", "eth0"},
         "eth0"},
        // A default route that is down does not count; the first non-loopback interface is taken.
        {header + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\n", {"lo", "wlan0", "eth0"}, "wlan0"},
        {header, {"lo", "ens3"}, "ens3"},
        {header, {"lo"}, ""},
        {"", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nmsdk::pickMacInterface(c.route, c.names), c.expected) << c.route;
}

TEST(NmSdkMac, AddressText) {
    char out[33];
    EXPECT_EQ(nm_get_mac_addr_by_netname(nullptr, nullptr), -1);
    EXPECT_EQ(nm_get_mac_addr_by_netname(out, "lo"), 0);
    EXPECT_STREQ(out, "00:00:00:00:00:00");
    EXPECT_EQ(nm_get_mac_addr_by_netname(out, "no-such-if0"), -2);
    EXPECT_EQ(nm_get_mac_addr_by_netname(out, "../lo"), -2);
    // The host's own: lower case, colon separated (a host with only the loopback has none).
    int rc = nm_get_mac_addr_by_netname(out, nullptr);
    if (rc == 0) {
        EXPECT_TRUE(std::regex_match(out, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << out;
    }
}

}  // namespace

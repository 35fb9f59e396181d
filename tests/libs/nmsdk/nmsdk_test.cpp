// The management platform's MQTT library against a real mosquitto broker on 127.0.0.1: delivery with
// exact lengths, a broker that comes late or restarts (reconnect, subscriptions made again, QoS 1 queued
// while offline), the offline queue's bound, and the MAC address rules.

#include "nmsdk/nmsdk.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "fixtures/mqtt_broker.h"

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

// The offline queue holds nmQueueLimit messages; the next is refused.
TEST_F(NmSdk, OfflineQueueIsBounded) {
    fixtures::MosquittoBroker broker(/*startNow=*/false);
    ASSERT_EQ(init(broker.port()), 0);
    for (std::size_t i = 0; i < nmQueueLimit; ++i)
        ASSERT_EQ(nm_mqtt_publish("up/q", "x", 1, 1, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(nm_mqtt_publish("up/q", "x", 1, 1, 0, 0, 0, nullptr), -3);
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

// CloudSignal against a loopback server playing the cloud, with the server parameters and devices in a
// real "gwstore.db" of a temporary program directory.

#include "core/cloud/cloud_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <regex>
#include <thread>

#include "core/database/device_table.h"
#include "fixtures/cloud_server.h"
#include "fixtures/log_capture.h"
#include "gateway/core/database/db_fixture.h"

namespace {

using namespace std::chrono_literals;
using fixtures::CloudServer;
using zvmg::CloudSignal;
using zvmg::JsonObject;
using zvmg::ParamManager;

// A device manager over the device table: the rows of one type without "updated" are unacknowledged,
// and an answer with resultCode 0 marks its device, as the camera and talk-device managers do.
class TableDevices : public zvmg::IDeviceSyncManager {
  public:
    explicit TableDevices(std::string type) : type_(std::move(type)) {}

    void add(const std::string& id, const std::string& flag = "") {
        zvmg::DeviceTablePo po;
        po.setDevId(id);
        po.setDevType(type_);
        po.setUpdateFlag(flag);
        ASSERT_EQ(dao_.insertRecord(&po), 0);
    }

    std::vector<std::string> getUnsyncedDevices() override {
        std::vector<std::string> ids;
        for (auto& po : dao_.selectByType(type_))
            if (po->getUpdateFlag() != "updated") ids.push_back(po->getDevId());
        return ids;
    }

    void dealSyncResp(const JsonObject& msg) override {
        ++answers_;
        if (msg.getHeadInt("resultCode") != 0) return;
        for (auto& po : dao_.selectByType(type_)) {
            if (po->getDevId() != msg.getBodyString("deviceId") || po->getUpdateFlag() == "updated") continue;
            po->setUpdateFlag("updated");
            if (dao_.updateRecord(po.get()) == 0) ++acked_;
        }
    }

    int answers() const { return answers_; }
    int acked() const { return acked_; }

  private:
    std::string type_;
    zvmg::DeviceTableDao dao_;
    std::atomic<int> answers_{0}, acked_{0};
};

// A session manager that keeps what it is given; it can be made to block in postMsg.
class Sessions : public zvmg::ISessionManager {
  public:
    int postMsg(std::unique_ptr<JsonObject> msg) override {
        std::unique_lock lock(mutex_);
        msgs_.push_back(std::move(msg));
        cv_.notify_all();
        cv_.wait(lock, [&] { return !blocked_; });
        return 0;
    }
    void setTcpClient(std::shared_ptr<zvmg::ISend> client) override {
        std::lock_guard lock(mutex_);
        client_ = std::move(client);
    }

    std::shared_ptr<zvmg::ISend> client() {
        std::lock_guard lock(mutex_);
        return client_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return msgs_.size();
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return msgs_.size() >= n; });
    }
    // Head "cmd" / "reqType" and body "sessionId" of message i.
    std::string head(std::size_t i, const char* key) {
        std::lock_guard lock(mutex_);
        return msgs_.at(i)->getHeadString(key);
    }
    std::string body(std::size_t i, const char* key) {
        std::lock_guard lock(mutex_);
        return msgs_.at(i)->getBodyString(key);
    }
    void block(bool on) {
        {
            std::lock_guard lock(mutex_);
            blocked_ = on;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<JsonObject>> msgs_;
    std::shared_ptr<zvmg::ISend> client_;
    bool blocked_ = false;
};

class CloudSignalTest : public dbtest::GatewayDbTest {
  protected:
    void SetUp() override {
        dbtest::GatewayDbTest::SetUp();
        createTables();
    }

    // What a "signalServerConfig" or the server's "register" answer stores.
    void setParams(const std::string& nodeId, const std::string& ip, int port) {
        JsonObject m;
        m.setBodyString("nodeId", nodeId);
        m.setBodyString("signalServerIP", ip);
        m.setBodyInt("signalServerPort", port);
        ASSERT_EQ(ParamManager::getInstance().setServerParams(&m), 0);
    }

    // Short keep-alive periods; a silent server is lost after 400 ms.
    static CloudSignal::Timings fast() {
        CloudSignal::Timings t;
        t.keepAlivePeriod = 100ms;
        t.lossTime = 400ms;
        return t;
    }
    // A short registration period; the connection is left alone (keep-alive at its default).
    static CloudSignal::Timings fastRegister() {
        CloudSignal::Timings t;
        t.registerPeriod = 150ms;
        return t;
    }

    Sessions live_, talk_;
    CloudServer server_;
};

// The msgId of a received text, checked against the clocks around the send.
std::string msgIdOf(const std::string& text) {
    std::smatch m;
    static const std::regex re(R"re("msgId":"([0-9]+)_([0-9]+)")re");
    return std::regex_search(text, m, re) ? m[1].str() + "_" + m[2].str() : "";
}

TEST(CloudMsgId, SecondsUnderscoreProcessClockModulo) {
    struct Case {
        std::int64_t seconds, processMs;
        const char* id;
    } cases[] = {{1700000000, 1234, "1700000000_1234"},
                 {1700000000, 0, "1700000000_0"},
                 {1700000000, 8999999, "1700000000_8999999"},
                 {1700000001, 9000000 + 42, "1700000001_42"}};
    for (const auto& c : cases) EXPECT_EQ(zvmg::cloudMsgId(c.seconds, c.processMs), c.id);
}

TEST_F(CloudSignalTest, LoginSendsTheExactRegisterText) {
    setParams("node-1", "127.0.0.1", server_.port());
    CloudSignal cloud;
    auto wallBefore =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::int64_t clockBefore = platform::processMs();
    EXPECT_EQ(cloud.loginServer(), 0);
    ASSERT_TRUE(server_.waitConnections(1));
    ASSERT_TRUE(server_.tcp().waitReceived(0, 80, 5000ms));
    auto wallAfter =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::int64_t clockAfter = platform::processMs();

    std::string data = server_.tcp().received(0);
    std::string first = data.substr(0, data.find('$') + 1);
    std::string id = msgIdOf(first);
    ASSERT_FALSE(id.empty()) << first;
    EXPECT_EQ(first, R"({"cmd":"register","data":[{"nodeType":"MG","nodeId":"node-1"}],"msgId":")" + id +
                         "\",\"msgType\":\"req\"}\n$");
    std::int64_t seconds = std::stoll(id.substr(0, id.find('_')));
    std::int64_t clock = std::stoll(id.substr(id.find('_') + 1));
    EXPECT_GE(seconds, wallBefore);
    EXPECT_LE(seconds, wallAfter);
    EXPECT_GE(clock, clockBefore);
    EXPECT_LE(clock, clockAfter);
}

TEST_F(CloudSignalTest, WithoutServerParametersLoginFailsAndIsRetried) {
    testutil::LogCapture log;
    CloudSignal cloud(fast());
    EXPECT_EQ(cloud.loginServer(), -2);
    // A node id without an address is still no server to go to.
    setParams("node-2", "", 0);
    EXPECT_EQ(cloud.loginServer(), -1);
    ASSERT_TRUE(testutil::waitFor([&] { return log.count("connect to signal server failed") >= 2; }));
    EXPECT_EQ(server_.connections(), 0u);

    // The keep-alive thread connects once the parameters are there, and logs in.
    setParams("node-2", "127.0.0.1", server_.port());
    ASSERT_TRUE(server_.waitMessages(0, "register", 1));
    EXPECT_EQ(server_.messages(0, "register")[0]["data"][0]["nodeId"].asString(), "node-2");
    EXPECT_TRUE(log.contains("reconnect to signal server success"));
}

TEST_F(CloudSignalTest, SilentServerIsTakenAsLostAndLoggedInAgain) {
    testutil::LogCapture log;
    setParams("node-3", "127.0.0.1", server_.port());
    CloudSignal cloud(fast());
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(cloud.loginServer(), 0);
    ASSERT_TRUE(server_.waitConnections(2, 5000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, fast().lossTime);
    // Until the loss, each keep-alive cycle sent "register"; the new connection logs in again.
    EXPECT_GE(server_.messages(0, "register").size(), 3u);
    ASSERT_TRUE(server_.waitMessages(1, "register", 1));
    EXPECT_EQ(server_.messages(1, "register")[0]["data"][0]["nodeId"].asString(), "node-3");
    EXPECT_TRUE(server_.tcp().waitPeerClosed(0));
    EXPECT_TRUE(log.contains("connection marked lost"));
}

TEST_F(CloudSignalTest, ServerKeepAlivesKeepTheConnection) {
    struct Case {
        const char* name;
        std::string message;
    } cases[] = {
        {"heartBeat", R"({"cmd":"heartBeat","msgType":"req"})"},
        {"register answer", R"({"cmd":"register","msgType":"resp","resultCode":0,"data":[{"nodeId":"node-4",)"
                            R"("stunServerAddr":"127.0.0.1:3478"}]})"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudServer server;
        setParams("node-4", "127.0.0.1", server.port());
        CloudSignal cloud(fast());
        server.startHeartBeats(100ms, c.message);
        ASSERT_EQ(cloud.loginServer(), 0);
        // Three times the loss time: a "register" every cycle, and no second connection.
        ASSERT_TRUE(server.waitMessages(0, "register", 12));
        EXPECT_EQ(server.connections(), 1u);
        server.stopHeartBeats();
        cloud.stop();
    }
    // The server's "register" answer was stored as the server parameters.
    EXPECT_EQ(ParamManager::getInstance().getParams()->getStunServerAddr(), "127.0.0.1:3478");
}

TEST_F(CloudSignalTest, UnacknowledgedDevicesAreRegisteredEveryPeriodUntilAcknowledged) {
    TableDevices cameras("IPC"), talk("VOIP");
    cameras.add("cam-b");
    cameras.add("cam-a");
    cameras.add("cam-z", "updated");
    talk.add("talk-1");
    setParams("node-5", "127.0.0.1", server_.port());
    CloudSignal cloud(fastRegister());
    cloud.setManagers({.cameras = &cameras, .talkDevices = &talk});
    ASSERT_EQ(cloud.loginServer(), 0);

    auto ids = [&] {
        std::vector<std::string> out;
        for (auto& m : server_.messages(0, "registerDevice"))
            out.push_back(m["data"][0]["deviceId"].asString());
        return out;
    };
    ASSERT_TRUE(server_.waitMessages(0, "registerDevice", 6));
    std::vector<std::string> first = ids();
    first.resize(6);
    EXPECT_EQ(first, (std::vector<std::string>{"cam-a", "cam-b", "talk-1", "cam-a", "cam-b", "talk-1"}));
    // Members in their order, the line feed before the frame end.
    for (const std::string& f : server_.frames(0)) {
        if (f.find("registerDevice") == std::string::npos) continue;
        EXPECT_EQ(f, "{\"msgId\":\"" + msgIdOf(f) +
                         R"(","msgType":"req","cmd":"registerDevice","data":[{"deviceId":"cam-a"}]})"
                         "\n");
        break;
    }

    // cam-a is acknowledged; talk-1's answer is a refusal.
    ASSERT_TRUE(server_.send(0, R"({"cmd":"registerDevice","msgType":"resp","resultCode":0,)"
                                R"("data":[{"deviceId":"cam-a"}]})"));
    ASSERT_TRUE(server_.send(0, R"({"cmd":"registerDevice","msgType":"resp","resultCode":1,)"
                                R"("data":[{"deviceId":"talk-1"}]})"));
    ASSERT_TRUE(testutil::waitFor([&] { return talk.answers() == 2; }));
    EXPECT_EQ(cameras.answers(), 2);
    EXPECT_EQ(cameras.acked(), 1);
    EXPECT_EQ(talk.acked(), 0);
    testutil::RawSqlite raw(dbPath());
    EXPECT_EQ(raw.value("SELECT update_flag FROM tb_device WHERE dev_id = 'cam-a'"), "updated");

    // A cycle already under way may still carry cam-a; every cycle after it sends two.
    auto afterLastCamA = [&] {
        std::vector<std::string> all = ids();
        auto last = std::find(all.rbegin(), all.rend(), "cam-a").base();
        return std::vector<std::string>(last, all.end());
    };
    ASSERT_TRUE(testutil::waitFor([&] { return afterLastCamA().size() >= 6; }));
    std::vector<std::string> rest = afterLastCamA();
    rest.resize(6);
    EXPECT_EQ(rest, (std::vector<std::string>{"cam-b", "talk-1", "cam-b", "talk-1", "cam-b", "talk-1"}));
}

TEST_F(CloudSignalTest, QuotesAndFrameEndsInValuesArriveEscaped) {
    const std::string nodeId = "node\"6$,\"x\":\"y";
    const std::string deviceId = "cam\"7$x\\";
    TableDevices cameras("IPC");
    cameras.add(deviceId);
    setParams(nodeId, "127.0.0.1", server_.port());
    CloudSignal cloud(fastRegister());
    cloud.setManagers({.cameras = &cameras});
    ASSERT_EQ(cloud.loginServer(), 0);
    ASSERT_TRUE(server_.waitMessages(0, "registerDevice", 2));

    // Every frame is one whole JSON object: no value cut a frame.
    for (const std::string& f : server_.frames(0)) EXPECT_TRUE(CloudServer::parse(f).isObject()) << f;
    Json::Value reg = server_.messages(0, "register").at(0);
    EXPECT_EQ(reg["data"][0]["nodeId"].asString(), nodeId);
    EXPECT_EQ(reg.getMemberNames().size(), 4u);
    Json::Value dev = server_.messages(0, "registerDevice").at(0);
    EXPECT_EQ(dev["data"][0]["deviceId"].asString(), deviceId);
    std::string frame = server_.frames(0).back();
    EXPECT_NE(frame.find(R"("deviceId":"cam\"7\u0024x\\")"), std::string::npos) << frame;

    // The same id comes back in the server's answer and acknowledges the device.
    ASSERT_TRUE(server_.send(
        0, R"({"cmd":"registerDevice","resultCode":0,"data":[{"deviceId":"cam\"7\u0024x\\"}]})"));
    ASSERT_TRUE(testutil::waitFor([&] { return cameras.acked() == 1; }));
}

TEST_F(CloudSignalTest, MessagesReachTheirManagerMarkedAsFromTheCloud) {
    TableDevices cameras("IPC");
    setParams("node-8", "127.0.0.1", server_.port());
    CloudSignal cloud;
    cloud.setManagers({.cameras = &cameras, .liveView = &live_, .videoTalk = &talk_});
    ASSERT_EQ(cloud.loginServer(), 0);
    ASSERT_TRUE(server_.waitConnections(1));
    ASSERT_EQ(live_.client().get(), talk_.client().get());
    ASSERT_NE(live_.client(), nullptr);

    // Dropped: unknown commands, no command, text that is not a JSON object.
    for (const char* text : {R"({"cmd":"queryServerInfo","msgId":"1","data":[{"nodeId":"other"}]})",
                             R"({"msgId":"2","data":[{"deviceId":"cam-1"}]})", "not json", "[1,2]",
                             R"({"cmd":"StartRealPlay","data":[{"deviceId":"cam-1"}]})"})
        ASSERT_TRUE(server_.send(0, text));
    struct Case {
        const char* cmd;
        Sessions* manager;
    } cases[] = {{"startRealPlay", &live_},
                 {"reqVideoTalk", &talk_},
                 {"stopRealPlay", &live_},
                 {"stopVideoTalk", &talk_}};
    int session = 0;
    for (const auto& c : cases)
        ASSERT_TRUE(server_.send(0, std::string(R"({"cmd":")") + c.cmd +
                                        R"(","msgType":"req","reqType":"localType","data":[{"sessionId":"s)" +
                                        std::to_string(session++) + R"("}]})"));
    ASSERT_TRUE(live_.waitCount(2));
    ASSERT_TRUE(talk_.waitCount(2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(live_.count(), 2u);
    EXPECT_EQ(talk_.count(), 2u);
    EXPECT_EQ(cameras.answers(), 0);
    EXPECT_EQ(ParamManager::getInstance().getParams()->getNodeId(), "node-8");
    session = 0;
    std::size_t index[2] = {0, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        std::size_t i = index[c.manager == &talk_]++;
        EXPECT_EQ(c.manager->head(i, "cmd"), c.cmd);
        EXPECT_EQ(c.manager->head(i, "reqType"), "cloudType");
        EXPECT_EQ(c.manager->body(i, "sessionId"), "s" + std::to_string(session++));
    }

    // Managers answer over the same connection.
    const std::string answer = R"({"cmd":"startRealPlay","msgType":"resp","resultCode":0})";
    EXPECT_EQ(live_.client()->sendData(answer.data(), static_cast<int>(answer.size()), nullptr, 0), 0);
    ASSERT_TRUE(server_.waitMessages(0, "startRealPlay", 1));
}

TEST_F(CloudSignalTest, BurstIsWorkedOffInOrderWithoutPacing) {
    setParams("node-9", "127.0.0.1", server_.port());
    CloudSignal cloud;  // the default 500 ms idle wait
    cloud.setManagers({.liveView = &live_});
    ASSERT_EQ(cloud.loginServer(), 0);
    ASSERT_TRUE(server_.waitConnections(1));
    std::string burst;
    const int n = 40;
    for (int i = 0; i < n; ++i)
        burst += R"({"cmd":"startRealPlay","data":[{"sessionId":")" + std::to_string(i) + "\"}]}$";
    ASSERT_TRUE(server_.tcp().send(0, burst));
    // At one message per idle wait this would take 20 s.
    ASSERT_TRUE(live_.waitCount(n, 5000ms));
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(live_.body(static_cast<std::size_t>(i), "sessionId"), std::to_string(i));
}

TEST_F(CloudSignalTest, FullQueueDropsCountsAndLogsOnce) {
    testutil::LogCapture log;
    setParams("node-10", "127.0.0.1", server_.port());
    CloudSignal::Timings t;
    t.queueLimit = 4;
    CloudSignal cloud(t);
    cloud.setManagers({.liveView = &live_});
    ASSERT_EQ(cloud.loginServer(), 0);
    ASSERT_TRUE(server_.waitConnections(1));

    live_.block(true);
    ASSERT_TRUE(server_.send(0, R"({"cmd":"startRealPlay","data":[{"sessionId":"held"}]})"));
    ASSERT_TRUE(live_.waitCount(1));
    std::string burst;
    for (int i = 0; i < 9; ++i)
        burst += R"({"cmd":"stopRealPlay","data":[{"sessionId":")" + std::to_string(i) + "\"}]}$";
    ASSERT_TRUE(server_.tcp().send(0, burst));
    ASSERT_TRUE(testutil::waitFor([&] { return cloud.droppedMessages() == 5; }));
    live_.block(false);
    ASSERT_TRUE(live_.waitCount(5));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(live_.count(), 5u);
    EXPECT_EQ(live_.body(4, "sessionId"), "3");
    EXPECT_EQ(log.count("message queue full"), 1);
}

TEST_F(CloudSignalTest, StopEndsEveryCallAndLoginStartsAgain) {
    setParams("node-11", "127.0.0.1", server_.port());
    CloudSignal cloud;
    cloud.setManagers({.liveView = &live_, .videoTalk = &talk_});
    ASSERT_EQ(cloud.loginServer(), 0);
    server_.startHeartBeats(5ms, R"({"cmd":"startRealPlay","data":[{"sessionId":"x"}]})");
    ASSERT_TRUE(live_.waitCount(3));

    cloud.stop();
    std::size_t seen = live_.count();
    EXPECT_EQ(live_.client(), nullptr);
    EXPECT_EQ(talk_.client(), nullptr);
    EXPECT_TRUE(server_.tcp().waitPeerClosed(0));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(live_.count(), seen);
    server_.stopHeartBeats();

    ASSERT_EQ(cloud.loginServer(), 0);
    ASSERT_TRUE(server_.waitMessages(1, "register", 1));
    EXPECT_NE(live_.client(), nullptr);
}

// A live-view manager that answers every request with 64 KiB, as a live view's answers with their SDP
// add up.
struct Answering : zvmg::ISessionManager {
    int postMsg(std::unique_ptr<JsonObject>) override {
        if (auto c = std::atomic_load(&client)) c->sendData(answer.data(), int(answer.size()), nullptr, 0);
        return 0;
    }
    void setTcpClient(std::shared_ptr<zvmg::ISend> c) override { std::atomic_store(&client, std::move(c)); }
    // Makes it the live-view manager of `cloud` and logs in to `server`.
    void loginTo(CloudSignal& cloud, CloudServer& server) {
        CloudSignal::Managers m;
        m.liveView = this;
        cloud.setManagers(m);
        ASSERT_EQ(cloud.loginServer(), 0);
        ASSERT_TRUE(server.waitConnections(1));
    }
    std::shared_ptr<zvmg::ISend> client;
    std::string answer = std::string(64 * 1024, 'a');
};

// Servers that accept, send requests and keep-alives, and never read or read only a trickle: the
// answers pile up. The connection is dropped at the send time-out (a trickle that keeps each single
// write alive does not save it) and made anew at the next keep-alive cycle, however much is still due.
TEST_F(CloudSignalTest, ServerThatDoesNotReadIsReconnectedAfterTheSendTimeout) {
    struct Case {
        const char* name;
        fixtures::TcpServer::Options options;
    };
    fixtures::TcpServer::Options never, trickle;
    never.read = false;
    never.recvBuffer = 16384;
    trickle.readChunk = 4096;
    trickle.readPause = 100ms;
    trickle.recvBuffer = 16384;
    for (const Case& c : {Case{"never reads", never}, Case{"reads a trickle", trickle}}) {
        SCOPED_TRACE(c.name);
        CloudServer server(c.options);
        setParams("node-9", "127.0.0.1", server.port());
        CloudSignal::Timings t;
        t.keepAlivePeriod = 500ms;
        t.lossTime = 1h;
        t.tcp.sendTimeout = 1s;
        t.tcp.sendBuffer = 16384;
        Answering answering;  // outlives the cloud signalling that calls it
        CloudSignal cloud(t);
        ASSERT_NO_FATAL_FAILURE(answering.loginTo(cloud, server));
        // 28 MiB of answers due at once, then only keep-alives.
        for (int i = 0; i < 448; ++i)
            ASSERT_TRUE(server.send(0, R"({"cmd":"startRealPlay","msgType":"req"})"));
        server.startHeartBeats(100ms);
        const auto start = std::chrono::steady_clock::now();
        const bool again = server.waitConnections(2, 20s);
        const auto took = std::chrono::steady_clock::now() - start;
        server.stopHeartBeats();
        ASSERT_TRUE(again);
        // The small buffers fill at once; then the send time-out and at most one cycle.
        EXPECT_LT(took, t.tcp.sendTimeout + t.keepAlivePeriod + 1500ms)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        cloud.stop();
    }
}

// Hostile sessions (reset at once, closed orderly, never read from while answers are due) in three
// bursts: each ends with the same descriptors and threads, those of one live connection.
TEST_F(CloudSignalTest, HostileSessionsLeaveNoDescriptorsOrThreadsBehind) {
    fixtures::TcpServer::Options o;
    o.read = false;
    CloudServer server(o);
    setParams("node-10", "127.0.0.1", server.port());
    CloudSignal::Timings t;
    t.keepAlivePeriod = 100ms;
    t.lossTime = 1h;
    t.tcp.sendTimeout = 500ms;
    Answering answering;  // outlives the cloud signalling that calls it
    CloudSignal cloud(t);
    ASSERT_NO_FATAL_FAILURE(answering.loginTo(cloud, server));
    std::vector<std::pair<int, int>> after;
    std::size_t session = 0;
    for (int burst = 0; burst < 3; ++burst) {
        for (int i = 0; i < 6; ++i, ++session) {
            switch (i % 3) {
                case 0:
                    server.tcp().closeConnection(session, /*reset=*/true);
                    break;
                case 1:
                    server.tcp().closeConnection(session, /*reset=*/false);
                    break;
                default:
                    for (int k = 0; k < 400; ++k)
                        if (!server.send(session, R"({"cmd":"startRealPlay","msgType":"req"})")) break;
            }
            ASSERT_TRUE(server.waitConnections(session + 2, 10s)) << "session " << session;
            // The server's side of the old connection goes too (it lives in this process).
            server.tcp().closeConnection(session, /*reset=*/true);
        }
        // The newest connection is up: the old ones' threads and descriptors are gone.
        if (after.empty())
            std::this_thread::sleep_for(500ms);
        else
            testutil::waitFor([&] { return testutil::processFigures() == after[0]; });
        after.push_back(testutil::processFigures());
    }
    EXPECT_EQ(after[1], after[0]);
    EXPECT_EQ(after[2], after[0]);
    cloud.stop();
}

}  // namespace

// The local signalling and local configuration endpoints over real UDP sockets on 127.0.0.1 (and from a
// network namespace of the test's own): exact answers at the sender's port, the seams to the media
// plane, cfg.ini changes, redacted logs, and stops while datagrams keep arriving.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/cloud/cloud_signal.h"
#include "core/local/local_config.h"
#include "core/local/local_signal.h"
#include "fixtures/cloud_server.h"
#include "fixtures/log_capture.h"
#include "fixtures/loopback_peers.h"
#include "gateway/core/database/db_fixture.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
using fixtures::UdpPeer;
using zvmg::JsonObject;

// A UDP port of 127.0.0.1 that was free a moment ago.
int freeUdpPort() {
    UdpPeer p;
    return p.port();
}

// Reads every datagram that is already waiting.
int drain(const UdpPeer& peer) {
    int n = 0;
    std::string out;
    while (peer.receive(out, 0)) ++n;
    return n;
}

Json::Value parseStrict(const std::string& text) {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &err)) return Json::Value();
    return v;
}

// The session-manager seam as LocalSignal sees it: keeps what it is given. With `answer` set it answers
// every request through the socket it was lent, from a thread of its own, as a session would.
class Sessions : public zvmg::ISessionManager {
  public:
    int postMsg(std::unique_ptr<JsonObject> msg) override {
        std::lock_guard lock(mutex_);
        msgs_.push_back(std::move(msg));
        cv_.notify_all();
        return 0;
    }
    void setTcpClient(std::shared_ptr<zvmg::ISend>) override {}
    void setUdpSocket(std::shared_ptr<zvmg::ISend> socket) override {
        std::lock_guard lock(mutex_);
        if (socket) kept_ = socket;  // a session may still hold it after it is taken away
        socket_ = std::move(socket);
        ++lent_;
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return msgs_.size() >= n; });
    }
    std::shared_ptr<JsonObject> at(std::size_t i) {
        std::lock_guard lock(mutex_);
        return i < msgs_.size() ? msgs_[i] : nullptr;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return msgs_.size();
    }
    std::shared_ptr<zvmg::ISend> socket() {
        std::lock_guard lock(mutex_);
        return socket_;
    }
    std::shared_ptr<zvmg::ISend> kept() {
        std::lock_guard lock(mutex_);
        return kept_;
    }
    int lent() {
        std::lock_guard lock(mutex_);
        return lent_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<JsonObject>> msgs_;
    std::shared_ptr<zvmg::ISend> socket_, kept_;
    int lent_ = 0;
};

class LocalSignalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zvmg::LocalSignal::Managers m;
        m.liveView = &liveView_;
        m.videoTalk = &videoTalk_;
        m.sipKeepalive = [this](const std::string& id) {
            std::lock_guard lock(mutex_);
            keepalives_.push_back(id);
        };
        signal_.setManagers(m);
        port_ = freeUdpPort();
        ASSERT_EQ(signal_.start(nullptr, port_), 0);
    }
    std::vector<std::string> keepalives() {
        std::lock_guard lock(mutex_);
        return keepalives_;
    }

    Sessions liveView_, videoTalk_;
    std::mutex mutex_;
    std::vector<std::string> keepalives_;
    zvmg::LocalSignal signal_;
    int port_ = 0;
};

const char* kSipHeartBeat =
    R"({"cmd":"heartBeat","msgId":"77","msgType":"req","data":[{"nodeType":"sipClient","nodeId":"sip-9"}]})";

// The answer is the exact non-JSON text at the sender's own port; a SIP agent's heartbeat from this host
// reaches the keepalive, one of another node type does not.
TEST_F(LocalSignalTest, HeartBeatIsAnsweredExactlyAtTheSendersPort) {
    UdpPeer agent;
    ASSERT_TRUE(agent.sendTo(port_, kSipHeartBeat));
    std::string reply;
    int from = 0;
    ASSERT_TRUE(agent.receive(reply, 3000, &from));
    EXPECT_EQ(reply, "{msgId:77,cmd:heartBeat,msgType:resp");
    EXPECT_EQ(from, port_);
    ASSERT_TRUE(testutil::waitFor([&] { return keepalives().size() == 1; }));
    EXPECT_EQ(keepalives()[0], "sip-9");

    ASSERT_TRUE(agent.sendTo(port_, R"({"cmd":"heartBeat","msgId":"a b","data":[{"nodeType":"client"}]})"));
    ASSERT_TRUE(agent.receive(reply, 3000));
    EXPECT_EQ(reply, "{msgId:a b,cmd:heartBeat,msgType:resp");
    EXPECT_EQ(keepalives().size(), 1u);
}

TEST(LocalSignalHelpers, LoopbackRangeAndPortZero) {
    EXPECT_TRUE(zvmg::isLoopbackIp("127.0.0.1"));
    EXPECT_TRUE(zvmg::isLoopbackIp("127.200.3.4"));
    EXPECT_FALSE(zvmg::isLoopbackIp("128.0.0.1"));
    EXPECT_FALSE(zvmg::isLoopbackIp("10.0.0.127"));
    EXPECT_FALSE(zvmg::isLoopbackIp(""));
    zvmg::LocalSignal s;
    EXPECT_EQ(s.start(nullptr, 0), -1);
    EXPECT_EQ(s.localPort(), 0);
}

// Requests are marked as local (a sender's own "reqType", "sourceIp" or "Timeout" does not count) and go
// to their managers, the live-view ones and the video-talk ones each to their own; other commands and
// text that is not JSON go nowhere.
TEST_F(LocalSignalTest, RequestsAreMarkedLocalAndRouted) {
    UdpPeer client;
    ASSERT_TRUE(client.sendTo(port_, "not json"));
    ASSERT_TRUE(client.sendTo(port_, R"({"cmd":"registerDevice","msgId":"1"})"));
    ASSERT_TRUE(client.sendTo(port_, R"({"cmd":"startRealPlay","msgId":"2","reqType":"cloudType",)"
                                     R"("sourceIp":"10.9.9.9","Timeout":"Timeout",)"
                                     R"("data":[{"deviceId":"cam-1","sessionId":"s1"}]})"));
    ASSERT_TRUE(client.sendTo(port_, R"({"cmd":"stopRealPlay","msgId":"3","data":[{"deviceId":"cam-1"}]})"));
    ASSERT_TRUE(
        client.sendTo(port_, R"({"cmd":"reqVideoTalk","msgId":"4","data":[{"audioDeviceId":"t-1"}]})"));
    ASSERT_TRUE(client.sendTo(port_, R"({"cmd":"stopVideoTalk","msgId":"5"})"));
    ASSERT_TRUE(liveView_.waitCount(2));
    ASSERT_TRUE(videoTalk_.waitCount(2));

    auto start = liveView_.at(0);
    EXPECT_EQ(start->getHeadString("cmd"), "startRealPlay");
    EXPECT_EQ(start->getHeadString("reqType"), "localType");
    EXPECT_EQ(start->getHeadString("sourceIp"), "127.0.0.1");
    EXPECT_EQ(start->getHeadInt("sourcePort"), client.port());
    EXPECT_EQ(start->getHeadString("Timeout"), "");
    EXPECT_EQ(start->getBodyString("sessionId"), "s1");
    EXPECT_EQ(liveView_.at(1)->getHeadString("cmd"), "stopRealPlay");
    EXPECT_EQ(videoTalk_.at(0)->getHeadString("cmd"), "reqVideoTalk");
    EXPECT_EQ(videoTalk_.at(0)->getHeadString("reqType"), "localType");
    EXPECT_EQ(videoTalk_.at(1)->getHeadString("cmd"), "stopVideoTalk");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(liveView_.count() + videoTalk_.count(), 4u);
    std::string none;
    EXPECT_FALSE(client.receive(none, 100));  // only heartbeats are answered here
}

// Both managers get the socket at start and lose it at stop; a session still holding it then sends
// nothing, and nothing more leaves the gateway.
TEST_F(LocalSignalTest, StopTakesTheSocketBackFromTheManagers) {
    ASSERT_TRUE(liveView_.socket());
    ASSERT_TRUE(videoTalk_.socket());
    UdpPeer client;
    std::shared_ptr<zvmg::ISend> held = liveView_.socket();
    EXPECT_EQ(held->sendData("x", 1, "127.0.0.1", client.port()), 0);
    std::string got;
    ASSERT_TRUE(client.receive(got, 2000));
    EXPECT_EQ(got, "x");

    EXPECT_EQ(signal_.stop(), 0);
    EXPECT_FALSE(liveView_.socket());
    EXPECT_FALSE(videoTalk_.socket());
    EXPECT_EQ(held->sendData("y", 1, "127.0.0.1", client.port()), -1);
    EXPECT_FALSE(client.receive(got, 200));
    EXPECT_EQ(signal_.localPort(), 0);
}

// Heartbeats and requests keep arriving while the endpoint stops, and a session keeps answering through
// the socket it was lent: stop returns, and from then on not one datagram reaches the client.
TEST_F(LocalSignalTest, StopWhileRequestsArriveSendsNothingAfterwards) {
    UdpPeer client;
    std::atomic<bool> run{true};
    std::thread sender([&] {
        int i = 0;
        while (run) {
            client.sendTo(port_, kSipHeartBeat);
            client.sendTo(port_, R"({"cmd":"startRealPlay","msgId":")" + std::to_string(++i) +
                                     R"(","data":[{"deviceId":"cam-1","sessionId":"s"}]})");
            std::this_thread::sleep_for(200us);
        }
    });
    std::thread session([&] {
        while (run) {
            if (auto s = liveView_.kept()) s->sendData("answer", 6, "127.0.0.1", client.port());
            std::this_thread::sleep_for(100us);
        }
    });
    ASSERT_TRUE(liveView_.waitCount(20));
    signal_.stop();
    drain(client);  // everything sent before stop returned is already in the queue
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(drain(client), 0);
    run = false;
    sender.join();
    session.join();
}

// A SIP agent's heartbeat from another host (a network namespace of the test's own, on a veth pair) is
// answered but keeps no account alive: only agents of this host may.
class NetNamespace {
  public:
    NetNamespace() {
        const int pid = getpid();
        name_ = "zvls" + std::to_string(pid);
        hostIf_ = "zvlh" + std::to_string(pid % 100000);
        nsIf_ = "zvln" + std::to_string(pid % 100000);
        const std::string net = "10.213." + std::to_string(pid % 256) + ".";
        const int base = ((pid / 256) % 63) * 4;
        hostIp_ = net + std::to_string(base + 1);
        nsIp_ = net + std::to_string(base + 2);
        ok_ = run({"ip", "netns", "add", name_});
        created_ = ok_;
        ok_ = ok_ && run({"ip", "link", "add", hostIf_, "type", "veth", "peer", "name", nsIf_}) &&
              run({"ip", "link", "set", nsIf_, "netns", name_}) &&
              run({"ip", "addr", "add", hostIp_ + "/30", "dev", hostIf_}) &&
              run({"ip", "link", "set", hostIf_, "up"}) &&
              run({"ip", "netns", "exec", name_, "ip", "addr", "add", nsIp_ + "/30", "dev", nsIf_}) &&
              run({"ip", "netns", "exec", name_, "ip", "link", "set", nsIf_, "up"});
    }
    ~NetNamespace() {
        if (created_) run({"ip", "netns", "del", name_});
        run({"ip", "link", "del", hostIf_});
    }
    bool ok() const { return ok_; }
    const std::string& hostIp() const { return hostIp_; }

    // A UDP socket made inside the namespace, bound to its address.
    int socketInside() const {
        int fd = -1;
        std::thread t([&] {
            int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
            if (setns(ns, CLONE_NEWNET) == 0) {
                fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                inet_pton(AF_INET, nsIp_.c_str(), &a.sin_addr);
                if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    close(fd);
                    fd = -1;
                }
            }
            close(ns);
        });
        t.join();
        return fd;
    }

  private:
    static bool run(std::vector<std::string> argv) {
        platform::Child c = platform::spawn(argv, {.quiet = true});
        return c.pid > 0 && platform::waitChild(c) == 0;
    }
    std::string name_, hostIf_, nsIf_, hostIp_, nsIp_;
    bool ok_ = false, created_ = false;
};

TEST_F(LocalSignalTest, HeartBeatFromAnotherHostTouchesNoAccount) {
    NetNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "network namespaces cannot be made here";
    int fd = ns.socketInside();
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, ns.hostIp().c_str(), &to.sin_addr);
    std::string hb = kSipHeartBeat;
    ASSERT_EQ(sendto(fd, hb.data(), hb.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(hb.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1) << "no answer in the namespace";
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "{msgId:77,cmd:heartBeat,msgType:resp");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(keepalives().empty());
}

// ---- local configuration ----

class LocalConfigTest : public dbtest::GatewayDbTest {
  protected:
    void SetUp() override {
        dbtest::GatewayDbTest::SetUp();
        createTables();
    }
    void TearDown() override {
        config_.stop();
        dbtest::GatewayDbTest::TearDown();
    }
    void start(zvmg::ConfigCommandTable table = {}) {
        config_.setCommandTable(std::move(table));
        port_ = freeUdpPort();
        ASSERT_EQ(config_.start(nullptr, port_), 0);
    }
    // Sends a command and returns the answer ("" when none came).
    std::string ask(const std::string& text) {
        drain(client_);
        if (!client_.sendTo(port_, text)) return "";
        std::string reply;
        int from = 0;
        if (!client_.receive(reply, 3000, &from) || from != port_) return "";
        return reply;
    }
    std::string cfg() const { return testutil::readFile(dir_.file("cfg.ini")); }

    zvmg::LocalConfig config_;
    UdpPeer client_;
    int port_ = 0;
};

TEST_F(LocalConfigTest, QueryServerInfoWithAndWithoutNodeId) {
    start();
    EXPECT_EQ(ask(R"({"cmd":"queryServerInfo","msgId":"q1"})"),
              R"({"cmd":"queryServerInfo","msgId":"q1","rootPath":")" + dir_.path() + R"(","resultCode":0})");

    JsonObject params;
    params.setBodyString("nodeId", "node-7");
    params.setBodyString("signalServerIP", "127.0.0.1");
    params.setBodyInt("signalServerPort", 7001);
    ASSERT_EQ(zvmg::ParamManager::getInstance().setServerParams(&params), 0);
    EXPECT_EQ(
        ask(R"({"cmd":"queryServerInfo","msgId":"q2"})"),
        R"({"cmd":"queryServerInfo","msgId":"q2","rootPath":")" + dir_.path() +
            R"(","nodeId":"node-7","signalServerIP":"127.0.0.1","signalServerPort":"7001","resultCode":0})");
}

// Every command is answered at once with its cmd and msgId; a quote or backslash in msgId keeps the
// answer valid JSON; a msgId sent as a number is no head string; one trailing newline is framing.
TEST_F(LocalConfigTest, AnswersEchoTheCommandAsValidJson) {
    start();
    struct Case {
        std::string sent, reply;
    } cases[] = {
        {R"({"cmd":"projectConfig","msgId":"m1"})", R"({"cmd":"projectConfig","msgId":"m1","resultCode":0})"},
        {R"({"cmd":"noSuchCommand","msgId":"m2"})", R"({"cmd":"noSuchCommand","msgId":"m2","resultCode":0})"},
        {R"({"cmd":"projectConfig","msgId":12})", R"({"cmd":"projectConfig","msgId":"","resultCode":0})"},
        {"not json", R"({"cmd":"","msgId":"","resultCode":0})"},
        {"{\"cmd\":\"projectConfig\",\"msgId\":\"n1\"}\n",
         R"({"cmd":"projectConfig","msgId":"n1","resultCode":0})"},
        // The second newline stays in the text; JSON takes it as white space.
        {"{\"cmd\":\"projectConfig\",\"msgId\":\"n2\"}\n\n",
         R"({"cmd":"projectConfig","msgId":"n2","resultCode":0})"},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(c.sent), c.reply) << c.sent;

    Json::Value v = parseStrict(ask(R"({"cmd":"projectConfig","msgId":"a\"b\\c"})"));
    ASSERT_TRUE(v.isObject());
    EXPECT_EQ(v["msgId"].asString(), "a\"b\\c");
}

// The media plane's rows: called on the handler thread with the message ("deleteDevice": talk device
// first, then camera); an empty row is answered all the same and logged as not carried out; recording
// commands are refused (1) without a recorder row or when the row refuses.
TEST_F(LocalConfigTest, CommandTableRowsAndMissingRows) {
    testutil::LogCapture log;
    std::mutex m;
    std::vector<std::string> calls;
    auto note = [&](const char* what) {
        return [&, what](const JsonObject& msg) {
            std::lock_guard lock(m);
            calls.push_back(std::string(what) + ":" + msg.getBodyString("deviceId"));
        };
    };
    zvmg::ConfigCommandTable table;
    table.addCamera = note("addCamera");
    table.deleteCamera = note("deleteCamera");
    table.deleteTalkDevice = note("deleteTalkDevice");
    table.record = [&](std::unique_ptr<JsonObject> msg) {
        std::lock_guard lock(m);
        calls.push_back("record:" + msg->getBodyString("deviceId"));
        return msg->getBodyString("deviceId") == "rec-ok" ? 0 : -1;
    };
    start(table);
    auto cmd = [](const std::string& c, const std::string& dev) {
        return R"({"cmd":")" + c + R"(","msgId":"i","data":[{"deviceId":")" + dev + R"("}]})";
    };
    EXPECT_EQ(ask(cmd("cameraConfig", "c1")), R"({"cmd":"cameraConfig","msgId":"i","resultCode":0})");
    EXPECT_EQ(ask(cmd("rtspConfig", "c2")), R"({"cmd":"rtspConfig","msgId":"i","resultCode":0})");
    EXPECT_EQ(ask(cmd("deleteDevice", "d1")), R"({"cmd":"deleteDevice","msgId":"i","resultCode":0})");
    EXPECT_EQ(ask(cmd("recodeVideo", "rec-ok")), R"({"cmd":"recodeVideo","msgId":"i","resultCode":0})");
    EXPECT_EQ(ask(cmd("snapPicture", "rec-bad")), R"({"cmd":"snapPicture","msgId":"i","resultCode":1})");
    EXPECT_EQ(ask(cmd("videoTalkDeviceConfig", "t1")),
              R"({"cmd":"videoTalkDeviceConfig","msgId":"i","resultCode":0})");
    EXPECT_EQ(ask(cmd("sipConfig", "s1")), R"({"cmd":"sipConfig","msgId":"i","resultCode":0})");
    ASSERT_TRUE(testutil::waitFor([&] { return log.count("not carried out") >= 2; }));
    {
        // The recorder decides on receipt (its answer depends on it); the other rows run on the handler
        // thread in arrival order.
        std::lock_guard lock(m);
        std::vector<std::string> handler, recorder;
        for (const std::string& c : calls) (c.rfind("record:", 0) == 0 ? recorder : handler).push_back(c);
        EXPECT_EQ(handler, (std::vector<std::string>{"addCamera:c1", "addCamera:c2", "deleteTalkDevice:d1",
                                                     "deleteCamera:d1"}));
        EXPECT_EQ(recorder, (std::vector<std::string>{"record:rec-ok", "record:rec-bad"}));
    }
    EXPECT_TRUE(log.contains("config command videoTalkDeviceConfig not carried out"));
    EXPECT_TRUE(log.contains("config command sipConfig not carried out"));

    config_.stop();
    config_.setCommandTable({});
    start();
    EXPECT_EQ(ask(cmd("recodeVideo", "rec-ok")), R"({"cmd":"recodeVideo","msgId":"i","resultCode":1})");
}

// An id the tables cannot hold (a control character, or more than 64 bytes) is refused where the
// command enters: a UDP command is answered 1 and never carried out, and a pushed one (the management
// client's) is dropped the same way. Nothing of it reaches the table rows.
TEST_F(LocalConfigTest, CommandsWithUnusableIdsAreRefused) {
    std::mutex m;
    std::vector<std::string> stored;
    auto note = [&](const char* member) {
        return [&, member](const JsonObject& msg) {
            std::lock_guard lock(m);
            stored.push_back(msg.getBodyString(member));
        };
    };
    zvmg::ConfigCommandTable table;
    table.addCamera = note("cameraId");
    table.addTalkDevice = note("deviceTalkId");
    table.addSipAccount = note("deviceId");
    start(table);
    struct Case {
        const char* cmd;
        const char* member;
        std::string id;  // JSON text of the id
    } cases[] = {
        {"cameraConfig", "cameraId", R"(cam\u0000bin)"},
        {"rtspConfig", "cameraId", R"(a\tb)"},
        {"videoTalkDeviceConfig", "deviceTalkId", R"(t\u001b[2J)"},
        {"sipConfig", "deviceId", R"(d\n)"},
        {"signalServerConfig", "nodeId", R"(n\u007f)"},
        {"cameraConfig", "cameraId", std::string(65, 'c')},
    };
    for (const Case& c : cases) {
        const std::string text = R"({"cmd":")" + std::string(c.cmd) + R"(","msgId":"r","data":[{")" +
                                 c.member + R"(":")" + c.id + R"("}]})";
        EXPECT_EQ(ask(text), R"({"cmd":")" + std::string(c.cmd) + R"(","msgId":"r","resultCode":1})") << text;
        config_.pushMsg(zvmg::JsonObjectParser::parse(text));
    }
    // The longest acceptable id passes, on both roads; commands run in order, so once it is there every
    // refused one has had its turn.
    const std::string longest(64, 'c');
    EXPECT_EQ(ask(R"({"cmd":"cameraConfig","msgId":"r","data":[{"cameraId":")" + longest + R"("}]})"),
              R"({"cmd":"cameraConfig","msgId":"r","resultCode":0})");
    auto pushed = std::make_unique<JsonObject>();
    pushed->setHeadString("cmd", "videoTalkDeviceConfig");
    pushed->setBodyString("deviceTalkId", "talk-1");
    config_.pushMsg(std::move(pushed));
    ASSERT_TRUE(testutil::waitFor([&] {
        std::lock_guard lock(m);
        return stored.size() >= 2;
    }));
    std::lock_guard lock(m);
    EXPECT_EQ(stored, (std::vector<std::string>{longest, "talk-1"}));
    EXPECT_FALSE(zvmg::ParamManager::getInstance().getParams());
}

// "signalServerConfig" stores the server; cloud signalling logs in to it on its next keep-alive.
TEST_F(LocalConfigTest, SignalServerConfigMakesTheGatewayLogIn) {
    fixtures::CloudServer server;
    zvmg::CloudSignal::Timings t;
    t.keepAlivePeriod = 100ms;
    zvmg::CloudSignal cloud(t);
    EXPECT_EQ(cloud.loginServer(), -2);  // no server yet
    start();
    EXPECT_EQ(ask(R"({"cmd":"signalServerConfig","msgId":"s","data":[{"nodeId":"node-l1",)"
                  R"("signalServerIP":"127.0.0.1","signalServerPort":)" +
                  std::to_string(server.port()) + R"(,"turnServerPassword":"turn-secret-55"}]})"),
              R"({"cmd":"signalServerConfig","msgId":"s","resultCode":0})");
    ASSERT_TRUE(server.waitMessages(0, "register", 1, 10s));
    EXPECT_EQ(server.messages(0, "register")[0]["data"][0]["nodeId"].asString(), "node-l1");
    cloud.stop();
}

// The object-storage commands change cfg.ini in place: comments and mode 0600 stay, the project number is
// checked (it becomes a folder), each command writes what it carries, and no secret of any command
// reaches the log.
TEST_F(LocalConfigTest, ObjectStorageCommandsChangeCfgIniAndLogNoSecret) {
    testutil::writeFile(dir_.file("cfg.ini"),
                        "; settings of the installation\n[oss_info]\noss_url=\n; keep me\n[file_path_info]\n"
                        "interval_time=30\n",
                        0600);
    testutil::LogCapture log;
    start();
    const std::string oss =
        R"({"cmd":"ossServerConfig","msgId":"o1","data":[{"ossServerUri":"http://127.0.0.1:9",)"
        R"("ossServerKey":"key-secret-11","ossServerSecret":"secret-22","ossBucketName":"bkt",)"
        R"("projectNo":"P-100","ossType":2,"ossAppId":"app"}]})";
    EXPECT_EQ(ask(oss), R"({"cmd":"ossServerConfig","msgId":"o1","resultCode":0})");
    ASSERT_TRUE(
        testutil::waitFor([&] { return log.contains("object storage settings written to cfg.ini"); }));
    std::string text = cfg();
    for (const char* line : {"; settings of the installation", "; keep me", "oss_url=http://127.0.0.1:9",
                             "oss_key=key-secret-11", "oss_secret=secret-22", "oss_bucket_name=bkt",
                             "oss_type=2", "oss_app_id=app", "interval_time=30"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    EXPECT_EQ(ask(R"({"cmd":"ossUploadParamConfig","msgId":"o2","data":[{"enableOss":0,"timeVal":45,)"
                  R"("maxStoreDay":7,"maxPicSize":100,"maxVideoSize":200}]})"),
              R"({"cmd":"ossUploadParamConfig","msgId":"o2","resultCode":0})");
    // The last value the command writes.
    ASSERT_TRUE(
        testutil::waitFor([&] { return cfg().find("max_video_files_size=200") != std::string::npos; }));
    text = cfg();
    for (const char* line : {"enable_oss_upload=0", "enable_record=0", "local_save_day=7",
                             "max_pic_files_size=100", "max_video_files_size=200", "; keep me"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(zvmg::recordSwitch(), 0);

    // A project number that would climb out of its folder is left out, and so is an absent one: cfg.ini
    // and memory keep the old number, while every other setting of the command is stored.
    const std::string bad =
        R"({"cmd":"ossServerConfig","msgId":"o3","data":[{"ossServerUri":"u","ossServerKey":"k",)"
        R"("ossServerSecret":"s","ossBucketName":"b","projectNo":"../x"}]})";
    EXPECT_EQ(ask(bad), R"({"cmd":"ossServerConfig","msgId":"o3","resultCode":0})");
    EXPECT_EQ(ask(R"({"cmd":"projectConfig","msgId":"o4","data":[{"projectNo":"a/b"}]})"),
              R"({"cmd":"projectConfig","msgId":"o4","resultCode":0})");
    ASSERT_TRUE(testutil::waitFor([&] { return log.contains("ossServerConfig: project number of 4"); }));
    ASSERT_TRUE(testutil::waitFor([&] { return log.contains("refused project number"); }));
    EXPECT_NE(cfg().find("oss_project_no=P-100"), std::string::npos);
    EXPECT_NE(cfg().find("oss_bucket_name=b\n"), std::string::npos) << cfg();
    for (const char* noProject : {R"("projectNo":"")", R"("other":1)"}) {
        EXPECT_EQ(
            ask(R"({"cmd":"ossServerConfig","msgId":"o5","data":[{"ossServerUri":"u5","ossServerKey":"k",)"
                R"("ossServerSecret":"s","ossBucketName":"b5",)" +
                std::string(noProject) + "}]}"),
            R"({"cmd":"ossServerConfig","msgId":"o5","resultCode":0})");
        ASSERT_TRUE(testutil::waitFor([&] { return cfg().find("oss_bucket_name=b5") != std::string::npos; }))
            << noProject;
        EXPECT_NE(cfg().find("oss_url=u5"), std::string::npos);
        EXPECT_NE(cfg().find("oss_project_no=P-100"), std::string::npos);
        EXPECT_EQ(zvmg::projectNo(), "P-100");
        ask(R"({"cmd":"ossServerConfig","msgId":"o6","data":[{"ossServerUri":"u","ossServerKey":"k",)"
            R"("ossServerSecret":"s","ossBucketName":"b"}]})");
        ASSERT_TRUE(
            testutil::waitFor([&] { return cfg().find("oss_bucket_name=b\n") != std::string::npos; }));
    }

    // Upload settings: only the members present as integers are written; a missing or mistyped switch
    // leaves recording and upload as they were.
    EXPECT_EQ(ask(R"({"cmd":"ossUploadParamConfig","msgId":"o7","data":[{"enableOss":1}]})"),
              R"({"cmd":"ossUploadParamConfig","msgId":"o7","resultCode":0})");
    ASSERT_TRUE(testutil::waitFor([&] { return cfg().find("enable_record=1") != std::string::npos; }));
    EXPECT_EQ(ask(R"({"cmd":"ossUploadParamConfig","msgId":"o8","data":[{"enableOss":"0","timeVal":46,)"
                  R"("maxStoreDay":"x","maxPicSize":1.5}]})"),
              R"({"cmd":"ossUploadParamConfig","msgId":"o8","resultCode":0})");
    ASSERT_TRUE(testutil::waitFor([&] { return cfg().find("interval_time=46") != std::string::npos; }));
    text = cfg();
    for (const char* line : {"enable_oss_upload=1", "enable_record=1", "local_save_day=7",
                             "max_pic_files_size=100", "max_video_files_size=200"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(zvmg::recordSwitch(), 1);

    struct stat st {};
    ASSERT_EQ(stat(dir_.file("cfg.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ask(R"({"cmd":"cameraConfig","msgId":"c","data":[{"cameraId":"c","cameraPassword":"cam-pw-33",)"
        R"("nested":[{"devPwd":"dev-pw-44"}]}]})");
    ask(R"({"cmd":"sipConfig","msgId":"p","data":[{"sipClientPwd":"sip-pw-66"}]})");
    ask("{\"cmd\":\"cameraConfig\",\"cameraPassword\":\"cut-pw-77\"");  // not JSON: logged by length
    // A comment the command parser skips hid the secrets from a scanner of the raw text.
    ask(R"({"cmd":"cameraConfig","msgId":"m","data":[{"cameraId":"c",/*"*/"cameraPassword":"cmt-pw-88",)"
        R"(/*"*/"sipClientPwd":"cmt-pw-89",/*"*/"turnServerPassword":"cmt-pw-90",)"
        R"(/*"*/"ossServerSecret":"cmt-pw-91"}]})");
    ASSERT_TRUE(testutil::waitFor([&] { return log.count("bytes, not JSON") >= 2; }));
    EXPECT_TRUE(log.contains("rec msg  = {\"cmd\":\"ossServerConfig\""));
    for (const std::string& line : log.lines())
        for (const char* secret : {"key-secret-11", "secret-22", "cam-pw-33", "dev-pw-44", "sip-pw-66",
                                   "cut-pw-77", "cmt-pw-88", "cmt-pw-89", "cmt-pw-90", "cmt-pw-91"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// The management client's commands take the same road without an answer, and only while the endpoint
// runs.
TEST_F(LocalConfigTest, PushedCommandsRunOnlyWhileStarted) {
    auto project = [](const std::string& no) {
        auto m = std::make_unique<JsonObject>();
        m->setHeadString("cmd", "projectConfig");
        m->setBodyString("projectNo", no);
        return m;
    };
    config_.pushMsg(project("P-before"));
    start();
    config_.pushMsg(project("P-during"));
    ASSERT_TRUE(testutil::waitFor([&] { return zvmg::projectNo() == "P-during"; }));
    config_.stop();
    config_.pushMsg(project("P-after"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(zvmg::projectNo(), "P-during");
    std::string none;
    EXPECT_FALSE(client_.receive(none, 100));
}

// Times the thread of this process with the given id has slept of its own accord; -1 once it is gone.
long threadSleeps(int tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// The idle command thread sleeps until a command comes (no periodic wake-up), carries it out at once,
// and a stop ends it.
TEST_F(LocalConfigTest, IdleCommandThreadSleepsUntilACommandAndEndsAtStop) {
    testutil::LogCapture logs;
    start();
    int tid = 0;
    ASSERT_TRUE(testutil::waitFor([&] {
        for (const std::string& l : logs.lines())
            if (l.rfind("deal Recv Config Msg, Thrd Id = ", 0) == 0) tid = std::stoi(l.substr(32));
        return tid > 0;
    }));
    std::this_thread::sleep_for(100ms);  // the thread reaches its wait
    const long before = threadSleeps(tid);
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(1200ms);
    // A thread waking every half second would have slept at least twice more.
    EXPECT_EQ(threadSleeps(tid), before);

    auto m = std::make_unique<JsonObject>();
    m->setHeadString("cmd", "projectConfig");
    m->setBodyString("projectNo", "P-idle");
    config_.pushMsg(std::move(m));
    ASSERT_TRUE(testutil::waitFor([&] { return zvmg::projectNo() == "P-idle"; }));
    config_.stop();
    EXPECT_EQ(threadSleeps(tid), -1);
}

// Commands keep arriving while the endpoint stops: it returns, and no answer follows.
TEST_F(LocalConfigTest, StopWhileCommandsArriveAnswersNothingAfterwards) {
    start();
    std::atomic<bool> run{true};
    std::thread sender([&] {
        while (run) {
            client_.sendTo(port_, R"({"cmd":"queryServerInfo","msgId":"x"})");
            client_.sendTo(port_, R"({"cmd":"projectConfig","msgId":"y","data":[{"projectNo":"P-1"}]})");
            std::this_thread::sleep_for(200us);
        }
    });
    std::string got;
    ASSERT_TRUE(client_.receive(got, 3000));
    std::this_thread::sleep_for(100ms);
    config_.stop();
    drain(client_);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(drain(client_), 0);
    EXPECT_EQ(config_.localPort(), 0);
    run = false;
    sender.join();
}

}  // namespace

// The real agent program against sipp on 127.0.0.1: registration with a digest challenge, heartbeats
// through local signalling that keep it alive, restart after SIGKILL on the same port, calls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/database/gateway_db.h"
#include "core/local/local_signal.h"
#include "core/messages/json_object.h"
#include "fixtures/log_capture.h"
#include "fixtures/loopback_peers.h"
#include "media/sip/sip_client_manager.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "sip_test_util.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using zvmg::JsonObject;
using zvmg::SipClientManager;

constexpr const char* kPassword = "Agent-Pw-7781";

using siptest::readFile;
using siptest::waitUntil;

class SipAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setProgramDir(dir_.path());
        zvmg::GatewayDb::getInstance().initDatabase();
        agent_ = dir_.file("SipAgent");
        std::filesystem::copy_file(SIPAGENT_PATH, agent_);
        signalPort_ = zvmg::PortPool::getInstance().getFreeUdpPort();
        std::ofstream(dir_.file("cfg.ini"))
            << "[local_signal_port]\nlocal_signal_port_udp=" << signalPort_ << "\n";
        setenv("ZVMG_SIPAGENT_HEARTBEAT_MS", "300", 1);
    }
    void TearDown() override { platform::setProgramDir(""); }

    // A sipp scenario from the source folder with the account's values (and these) filled in.
    std::string scenario(const std::string& name,
                         std::vector<std::pair<std::string, std::string>> values = {}) {
        values.insert(values.end(), {{"[user]", "1001"}, {"[password]", kPassword}});
        std::string path = dir_.file(name);
        siptest::fillScenario(std::string(SCENARIO_DIR) + "/" + name, path, values);
        return path;
    }
    platform::Child sipp(const std::string& scenarioFile, int port, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {
            "sipp", "-sf",      scenarioFile, "-i",  "127.0.0.1",     "-p", std::to_string(port), "-m",
            "1",    "-nostdin", "-timeout",   "20s", "-timeout_error"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        platform::SpawnOptions o;
        o.quiet = true;
        o.workingDir = dir_.path();
        return platform::spawn(argv, o);
    }
    std::unique_ptr<JsonObject> sipConfig(int registrarPort) {
        auto m = std::make_unique<JsonObject>();
        m->setBodyString("deviceId", "talk1");
        m->setBodyString("sipAccount", "1001");
        m->setBodyString("sipClientPwd", kPassword);
        m->setBodyString("sipDomain", "127.0.0.1:" + std::to_string(registrarPort));
        m->setBodyString("dstSipAccount_1", "2001");
        m->setBodyString("dstSipAccount_2", "2002");
        return m;
    }

    // The agent program itself on the given SIP domain, its password on standard input and its log lines
    // in agentLog().
    platform::Child spawnAgent(const std::string& domain, int agentPort) {
        platform::SpawnOptions o;
        o.feedStdin = true;
        o.stdinText = std::string(kPassword) + "\n";
        siptest::StderrToFile log(dir_.file("agent.log"));
        return platform::spawn(
            {agent_, "talk1", "1001", "-", domain, std::to_string(agentPort), "2001", "2002"}, o);
    }
    std::string agentLog() { return readFile(dir_.file("agent.log")); }
    // The agent on a domain that is not there; its SIP port is learnt from its first REGISTER (0: none).
    platform::Child agentOnAbsentDomain(int agentPort, int& agentSipPort) {
        const int sipPort = zvmg::PortPool::getInstance().getFreeUdpPort();
        platform::Child agent = spawnAgent("127.0.0.1:" + std::to_string(sipPort), agentPort);
        agentSipPort = agent.pid > 0 ? siptest::agentSipPortFromRegister(sipPort) : 0;
        return agent;
    }

    testutil::TempDir dir_;
    std::string agent_;
    int signalPort_ = 0;
};

TEST_F(SipAgentTest, RegistersWithDigestStaysAliveOnHeartbeatsAndComesBackAfterSigkill) {
    testutil::LogCapture logs;
    SipClientManager::Timings t;
    t.watchInterval = 200ms;
    t.quickExit = 300ms;
    t.client.heartbeatTimeout = 1500ms;
    SipClientManager manager(t);
    manager.setDeviceCheck([](const std::string& id) { return id == "talk1"; });

    zvmg::LocalSignal signal;
    zvmg::LocalSignal::Managers managers;
    managers.sipKeepalive = [&manager](const std::string& id) { manager.keepalive(id); };
    signal.setManagers(managers);
    ASSERT_EQ(signal.start("127.0.0.1", signalPort_), 0);

    const int registrarPort = zvmg::PortPool::getInstance().getFreeUdpPort();
    platform::Child registrar = sipp(scenario("registrar.xml"), registrarPort);
    ASSERT_GT(registrar.pid, 0);
    std::this_thread::sleep_for(300ms);  // sipp binds its port

    manager.start(agent_);
    manager.addSipAccount(sipConfig(registrarPort).get());
    auto client = manager.findClient("talk1");
    ASSERT_TRUE(client && client->running());
    const int port = manager.getPort("talk1");

    // sipp ends with 0 only when the digest answered its challenge with the right password.
    EXPECT_EQ(platform::waitChild(registrar), 0);

    std::string cmdline = readFile("/proc/" + std::to_string(client->pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
    EXPECT_NE(cmdline.find("talk1"), std::string::npos);

    // Heartbeats every 300 ms keep it past three heartbeat time-outs.
    const pid_t first = client->pid();
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(client->pid(), first);

    ASSERT_EQ(kill(first, SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] { return client->running() && client->pid() != first; }, 1000ms));
    EXPECT_EQ(manager.getPort("talk1"), port);

    manager.stop();
    signal.stop();
    for (auto& line : logs.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

// One datagram from a socket of the test to a port of 127.0.0.1.
void sendToLoopback(int fd, const std::string& data, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// A stand-in for the gateway's local signalling: one UDP socket on the port of cfg.ini.
class GatewayStandIn {
  public:
    explicit GatewayStandIn(int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval tv{0, 200000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~GatewayStandIn() { close(fd_); }
    // The next message with this cmd (heartbeats skipped), with its sender's port.
    std::unique_ptr<JsonObject> next(const std::string& cmd, int* fromPort, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            auto msg = zvmg::JsonObjectParser::parse(std::string_view(buf, static_cast<std::size_t>(n)));
            if (msg && msg->getHeadString("cmd") == cmd) {
                if (fromPort) *fromPort = ntohs(from.sin_port);
                return msg;
            }
        }
        return nullptr;
    }
    void send(const std::string& text, int port) { sendToLoopback(fd_, text, port); }

  private:
    int fd_ = -1;
};

TEST_F(SipAgentTest, PhoneCallBecomesALocalTalkRequestAnsweredOnlyAfterResultZeroAndByeStopsIt) {
    GatewayStandIn gateway(signalPort_);
    const int agentPort = zvmg::PortPool::getInstance().getFreeUdpPort();
    const int sipPort = zvmg::PortPool::getInstance().getFreeUdpPort();
    // The agent's SIP side: a registrar that is not there does not keep it from taking calls.
    platform::Child agent = spawnAgent("127.0.0.1:" + std::to_string(sipPort), agentPort);
    ASSERT_GT(agent.pid, 0);
    ASSERT_TRUE(gateway.next("heartBeat", nullptr, 10000ms));

    const int agentSipPort = siptest::agentSipPortFromRegister(sipPort);
    ASSERT_GT(agentSipPort, 0);

    platform::Child phone =
        sipp(scenario("uac_pcma.xml", {{"[media]", ""},
                                       {"[talk_ms]", "800"},
                                       {"[rtp_port]", "[media_port]"},
                                       {"[on_quiet]", "ontimeout=\"hangup\""}}),
             zvmg::PortPool::getInstance().getFreeUdpPort(),
             {"-s", "1001", "-mp", std::to_string(zvmg::PortPool::getInstance().getFreeUdpPort()),
              "127.0.0.1:" + std::to_string(agentSipPort)});
    ASSERT_GT(phone.pid, 0);
    int from = 0;
    auto req = gateway.next("reqVideoTalk", &from, 10000ms);
    ASSERT_TRUE(req) << agentLog();
    EXPECT_EQ(from, agentPort);
    EXPECT_EQ(req->getBodyString("audioDeviceId"), "talk1");
    EXPECT_EQ(req->getBodyString("videoDeviceId"), "talk1");
    const std::string cuSdp = req->getBodyString("cuSdp");
    EXPECT_NE(cuSdp.find("m=video 127.0.0.1 "), std::string::npos) << cuSdp;
    EXPECT_NE(cuSdp.find("m=audio 127.0.0.1 "), std::string::npos) << cuSdp;
    // No 200 OK before the answer: sipp is still waiting.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(platform::reapChild(phone.pid));

    const std::string session = req->getBodyString("sessionId");
    gateway.send(
        "{\"msgId\":\"" + req->getHeadString("msgId") +
            "\",\"msgType\":\"resp\",\"cmd\":\"reqVideoTalk\",\"from\":\"MG\",\"to\":\"1001\",\"resultCode\":"
            "0, "
            "\"data\":[{\"videoDeviceId\":\"talk1\",\"audioDeviceId\":\"talk1\",\"sessionId\":\"" +
            session +
            "\",\"asuSdp\":\"m=video 127.0.0.1 40000\\nm=audio 127.0.0.1 40002\",\"nodeType\":\"MG\"}]}\n",
        agentPort);
    auto stop = gateway.next("stopVideoTalk", nullptr, 8000ms);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->getBodyString("sessionId"), session);
    EXPECT_EQ(platform::waitChild(phone), 0);
    EXPECT_EQ(readFile("/proc/" + std::to_string(agent.pid) + "/cmdline").find(kPassword), std::string::npos);
    platform::terminateProcess(agent.pid);
    const std::string log = agentLog();
    EXPECT_NE(log.find("ended"), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

// The gateway's "req" for a device's call, as local signalling forwards it to the agent's port.
std::string gatewayTalkReq(const std::string& msgId, const std::string& session) {
    return "{\"msgId\":\"" + msgId +
           "\",\"msgType\":\"req\",\"cmd\":\"reqVideoTalk\",\"from\":\"MG\",\"to\":\"1001\","
           "\"data\":[{\"videoDeviceId\":\"talk1\",\"audioDeviceId\":\"talk1\",\"sessionId\":\"" +
           session +
           "\",\"asuSdp\":\"m=video 127.0.0.1 40000\\nm=audio 127.0.0.1 40002\",\"nodeType\":\"MG\"}]}";
}

// The agent's resident memory in kB (0 when it is gone).
long rssKb(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// A UDP socket of a test on a loopback address, for datagrams from "another host" or another process.
struct LoopbackSender {
    explicit LoopbackSender(const char* ip) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~LoopbackSender() { close(fd); }
    void send(const std::string& data, int port) { sendToLoopback(fd, data, port); }
    int fd = -1;
};

std::string gatewayAnswer(const JsonObject& req, int result, int audioPort = 40002) {
    return "{\"msgId\":\"" + req.getHeadString("msgId") +
           "\",\"msgType\":\"resp\",\"cmd\":\"reqVideoTalk\",\"from\":\"MG\",\"to\":\"1001\","
           "\"resultCode\":" +
           std::to_string(result) +
           ",\"data\":[{\"videoDeviceId\":\"talk1\",\"audioDeviceId\":\"talk1\",\"sessionId\":\"" +
           req.getBodyString("sessionId") + "\",\"asuSdp\":\"m=video 127.0.0.1 40000\\nm=audio 127.0.0.1 " +
           std::to_string(audioPort) + "\",\"nodeType\":\"MG\"}]}";
}

// The phone hangs up while it rings: the agent stops the gateway's talk at once, and once more when the
// gateway's answer 0 comes after the hang-up. The agent, started from a thread that has ended since,
// lives on; a local process other than the gateway's signalling port cannot make it call out.
TEST_F(SipAgentTest, PhoneThatHangsUpWhileRingingStopsTheTalkAtOnceAndAfterALateAnswer) {
    GatewayStandIn gateway(signalPort_);
    const int agentPort = zvmg::PortPool::getInstance().getFreeUdpPort();
    const int sipPort = zvmg::PortPool::getInstance().getFreeUdpPort();
    platform::Child agent;
    std::thread([&] { agent = spawnAgent("127.0.0.1:" + std::to_string(sipPort), agentPort); }).join();
    ASSERT_GT(agent.pid, 0);
    ASSERT_TRUE(gateway.next("heartBeat", nullptr, 10000ms));
    const int agentSipPort = siptest::agentSipPortFromRegister(sipPort);
    ASSERT_GT(agentSipPort, 0);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(0, kill(agent.pid, 0)) << agentLog();
    ASSERT_TRUE(gateway.next("heartBeat", nullptr, 2000ms));

    // Junk on the SIP port: the library's complaints are throttled, not one line per datagram.
    const auto lineCount = [&] {
        const std::string log = agentLog();
        return std::count(log.begin(), log.end(), '\n');
    };
    const auto linesBefore = lineCount();
    LoopbackSender stranger("127.0.0.1");
    for (int i = 0; i < 205; ++i)
        stranger.send("SIP/2.0 junk " + std::to_string(i) + "\r\n\r\n", agentSipPort);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(lineCount() - linesBefore, 10) << agentLog();

    stranger.send(gatewayTalkReq("m-x", "s-x"), agentPort);
    EXPECT_FALSE(gateway.next("reqVideoTalk", nullptr, 600ms));
    EXPECT_EQ(agentLog().find("calling destination"), std::string::npos);

    platform::Child phone = sipp(scenario("uac_cancel.xml", {{"[ring_ms]", "300"}}),
                                 zvmg::PortPool::getInstance().getFreeUdpPort(),
                                 {"-s", "1001", "127.0.0.1:" + std::to_string(agentSipPort)});
    ASSERT_GT(phone.pid, 0);
    auto req = gateway.next("reqVideoTalk", nullptr, 5000ms);
    ASSERT_TRUE(req) << agentLog();
    const std::string session = req->getBodyString("sessionId");
    const auto asked = std::chrono::steady_clock::now();
    auto stop = gateway.next("stopVideoTalk", nullptr, 3000ms);
    ASSERT_TRUE(stop) << agentLog();
    EXPECT_EQ(session, stop->getBodyString("sessionId"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);  // the CANCEL, not a timer
    EXPECT_EQ(platform::waitChild(phone), 0) << agentLog();

    gateway.send(gatewayAnswer(*req, 0), agentPort);
    auto again = gateway.next("stopVideoTalk", nullptr, 3000ms);
    ASSERT_TRUE(again) << agentLog();
    EXPECT_EQ(session, again->getBodyString("sessionId"));
    platform::terminateProcess(agent.pid);
}

// Media of an established call is taken from the phone only: datagrams from a third host, or from
// another port of the phone's host once one is latched, never reach the gateway, and are counted.
TEST_F(SipAgentTest, PhoneMediaIsTakenOnlyFromThePhone) {
    GatewayStandIn gateway(signalPort_);
    LoopbackSender ear("127.0.0.1");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(ear.fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int earPort = ntohs(a.sin_port);
    timeval tv{0, 100000};
    setsockopt(ear.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto received = [&] {
        int n = 0;
        char buf[2048];
        for (auto end = std::chrono::steady_clock::now() + 700ms; std::chrono::steady_clock::now() < end;)
            if (recv(ear.fd, buf, sizeof buf, 0) > 12) ++n;
        return n;
    };

    const int agentPort = zvmg::PortPool::getInstance().getFreeUdpPort();
    int agentSipPort = 0;
    platform::Child agent = agentOnAbsentDomain(agentPort, agentSipPort);
    ASSERT_GT(agent.pid, 0);
    ASSERT_GT(agentSipPort, 0);
    const std::string portFile = dir_.file("aport");
    platform::Child phone =
        sipp(scenario("uac_port.xml",
                      {{"[media]", ""},
                       {"[talk_ms]", "8000"},
                       {"[rtp_port]", std::to_string(zvmg::PortPool::getInstance().getFreeUdpPort())},
                       {"[on_quiet]", "ontimeout=\"hangup\""},
                       {"[port_file]", portFile}}),
             zvmg::PortPool::getInstance().getFreeUdpPort(),
             {"-s", "1001", "127.0.0.1:" + std::to_string(agentSipPort)});
    auto req = gateway.next("reqVideoTalk", nullptr, 5000ms);
    ASSERT_TRUE(req) << agentLog();
    gateway.send(gatewayAnswer(*req, 0, earPort), agentPort);
    ASSERT_TRUE(waitUntil([&] { return access(portFile.c_str(), F_OK) == 0; }));
    const std::string audioLine = readFile(portFile);  // "m=audio <port>"
    const int phoneSide = std::atoi(audioLine.c_str() + std::min<std::size_t>(audioLine.size(), 8));
    ASSERT_GT(phoneSide, 0);
    const std::string rtp = std::string("\x80\x08", 2) + std::string(10 + 160, '\x55');

    LoopbackSender thirdHost("127.0.0.2");
    for (int i = 0; i < 20; ++i) thirdHost.send(rtp, phoneSide);
    EXPECT_EQ(0, received());
    LoopbackSender phoneHost("127.0.0.1");  // latched: the phone's host, its first media source
    for (int i = 0; i < 20; ++i) phoneHost.send(rtp, phoneSide);
    EXPECT_EQ(20, received());
    LoopbackSender otherPort("127.0.0.1");
    for (int i = 0; i < 20; ++i) otherPort.send(rtp, phoneSide);
    EXPECT_EQ(0, received());

    gateway.send(
        "{\"msgId\":\"m-9\",\"msgType\":\"req\",\"cmd\":\"stopVideoTalk\",\"from\":\"MG\",\"to\":\"1001\","
        "\"data\":[{\"audioDeviceId\":\"talk1\",\"sessionId\":\"" +
            req->getBodyString("sessionId") + "\"}]}",
        agentPort);
    EXPECT_EQ(platform::waitChild(phone), 0) << agentLog();
    platform::terminateProcess(agent.pid);
    EXPECT_NE(agentLog().find("40 datagrams from other sources than the phone dropped"), std::string::npos)
        << agentLog();
}

// Memory over many calls that the phone ends (here while ringing): every SIP session is released (the
// agent's own count at its end), and its resident memory stays flat from the 100th to the 1,100th call.
// The bound is generous: the stack keeps each ended transaction for half a minute, and a leaked session
// would add its few kB per call on top.
TEST_F(SipAgentTest, ResidentMemoryStaysFlatOverAThousandCalls) {
    GatewayStandIn gateway(signalPort_);
    const int agentPort = zvmg::PortPool::getInstance().getFreeUdpPort();
    int agentSipPort = 0;
    platform::Child agent = agentOnAbsentDomain(agentPort, agentSipPort);
    ASSERT_GT(agent.pid, 0);
    ASSERT_GT(agentSipPort, 0);
    const std::string scenarioFile = scenario("uac_cancel.xml", {{"[ring_ms]", "0"}});
    auto calls = [&](int n) {
        platform::Child phone = sipp(scenarioFile, zvmg::PortPool::getInstance().getFreeUdpPort(),
                                     {"-s", "1001", "-m", std::to_string(n), "-l", "1", "-r", "200",
                                      "-timeout", "120s", "127.0.0.1:" + std::to_string(agentSipPort)});
        return platform::waitChild(phone);
    };
    EXPECT_EQ(0, calls(100)) << agentLog().substr(0, 4000);
    const long before = rssKb(agent.pid);
    ASSERT_GT(before, 0);
    EXPECT_EQ(0, calls(1000));
    const long after = rssKb(agent.pid);
    (void)after;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's own bookkeeping grows with every allocation; there only the count is looked at.
    EXPECT_LT(after - before, 3072) << before << " kB -> " << after << " kB";
#endif
    platform::terminateProcess(agent.pid);
    EXPECT_NE(agentLog().find("SIP sessions still held at the end: 0\n"), std::string::npos)
        << agentLog().substr(agentLog().size() > 2000 ? agentLog().size() - 2000 : 0);
}

// The gateway calls out: the agent rings dstSipAccount_1, then dstSipAccount_2 when the first refuses,
// and answers the gateway's "req" with "resp" (from/to exchanged, 0 and its SDP, or 1011 when nobody
// answered). The domain's sipp takes the registration and every INVITE of the case.
struct CallOutCase {
    const char* name;
    const char* refused;  // accounts the domain refuses (a regular expression)
    const char* refusal;  // its answer
    int invites;          // INVITEs the domain sees
    int result;           // the "resp"'s result
};

void PrintTo(const CallOutCase& c, std::ostream* os) {
    *os << c.name;
}

class SipAgentCallOutTest : public SipAgentTest, public ::testing::WithParamInterface<CallOutCase> {};

TEST_P(SipAgentCallOutTest, RingsTheDestinationsInTurnAndAnswersTheGatewaysReq) {
    const CallOutCase& c = GetParam();
    GatewayStandIn gateway(signalPort_);
    const int agentPort = zvmg::PortPool::getInstance().getFreeUdpPort();
    const int domainPort = zvmg::PortPool::getInstance().getFreeUdpPort();
    platform::Child domain =
        sipp(scenario("uas_answer.xml", {{"[refused]", c.refused}, {"[refusal]", c.refusal}}), domainPort,
             {"-m", std::to_string(1 + c.invites), "-mp",
              std::to_string(zvmg::PortPool::getInstance().getFreeUdpPort())});
    ASSERT_GT(domain.pid, 0);
    std::this_thread::sleep_for(300ms);  // sipp binds its port
    platform::Child agent = spawnAgent("127.0.0.1:" + std::to_string(domainPort), agentPort);
    ASSERT_GT(agent.pid, 0);
    ASSERT_TRUE(gateway.next("heartBeat", nullptr, 3000ms));

    gateway.send(gatewayTalkReq("m-77", "s-out-1"), agentPort);
    int from = 0;
    auto resp = gateway.next("reqVideoTalk", &from, 8000ms);
    ASSERT_TRUE(resp) << agentLog();
    EXPECT_EQ(from, agentPort);
    EXPECT_EQ(resp->getHeadString("msgType"), "resp");
    EXPECT_EQ(resp->getHeadString("msgId"), "m-77");
    EXPECT_EQ(resp->getHeadString("from"), "1001");
    EXPECT_EQ(resp->getHeadString("to"), "MG");
    EXPECT_EQ(resp->getBodyString("sessionId"), "s-out-1");
    EXPECT_EQ(resp->getHeadInt("resultCode"), c.result);
    const std::string cuSdp = resp->getBodyString("cuSdp");
    if (c.result == 0) {
        EXPECT_NE(cuSdp.find("m=audio 127.0.0.1 "), std::string::npos) << cuSdp;
        // The gateway ends the talk: the agent hangs up (the domain's sipp waits for that BYE).
        gateway.send(
            "{\"msgId\":\"m-78\",\"msgType\":\"req\",\"cmd\":\"stopVideoTalk\",\"from\":\"MG\","
            "\"to\":\"1001\",\"data\":[{\"audioDeviceId\":\"talk1\",\"sessionId\":\"s-out-1\"}]}",
            agentPort);
    } else {
        EXPECT_EQ(cuSdp, "");
    }
    // sipp ends with 0 only when each INVITE came as the case expects, to the account it expects.
    EXPECT_EQ(platform::waitChild(domain), 0);
    EXPECT_EQ(readFile("/proc/" + std::to_string(agent.pid) + "/cmdline").find(kPassword), std::string::npos);
    platform::terminateProcess(agent.pid);
    const std::string log = agentLog();
    EXPECT_NE(log.find("calling destination 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("calling destination 2") != std::string::npos, c.invites == 2) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, SipAgentCallOutTest,
                         ::testing::Values(CallOutCase{"FirstAnswers", "none", "486 Busy Here", 1, 0},
                                           CallOutCase{"FirstBusy", "2001", "486 Busy Here", 2, 0},
                                           CallOutCase{"FirstDeclines", "2001", "603 Decline", 2, 0},
                                           CallOutCase{"NobodyAnswers", "2001|2002", "486 Busy Here", 2,
                                                       1011}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// SIP accounts end to end on 127.0.0.1, through the gateway's local signalling and video talk and the agent
// that the account manager starts: a SIP phone (sipp) calls a talk device's account and talks with the
// intercom device simulator both ways; the simulator calls, and the agent rings the account's destinations
// at the domain (sipp), the first one that answers talks with the simulator both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/log_capture.h"
#include "gateway/media/videotalk/videotalk_fixture.h"
#include "media/peer/local_peer_engine.h"
#include "media/sip/sip_client_manager.h"
#include "platform/process.h"
#include "sip_test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "Phone-Pw-5530";

class SipE2eTest : public vttest::VideoTalkTest {
  protected:
    void SetUp() override {
        VideoTalkTest::SetUp();
        std::filesystem::copy_file(SIPAGENT_PATH, dir_.file("SipAgent"));
        std::ofstream(dir_.file("cfg.ini"))
            << "[local_signal_port]\nlocal_signal_port_udp=" << signalPort_ << "\n";
        sip_.setDeviceCheck([](const std::string& id) { return id == vttest::kDevice; });
        zvmg::LocalSignal::Managers m;
        m.videoTalk = talks_.get();
        m.sipKeepalive = [this](const std::string& id) { sip_.keepalive(id); };
        signal_.setManagers(m);
        // The device's answers and media for the agent go to the agent's port.
        zvmg::LocalPeerEngine::setSipPortLookup(
            [this](const std::string& id) { return sip_.accountPort(id); });
        sip_.start(dir_.file("SipAgent"));
    }
    // The devices are not on the gateway's address: what is meant for the agent must not go to them.
    std::string deviceIp() const override { return "127.0.0.2"; }
    void TearDown() override {
        sip_.stop();
        zvmg::LocalPeerEngine::setSipPortLookup(nullptr);
        VideoTalkTest::TearDown();
    }
    // "sipConfig" of the device's account at the domain on this port; the agent's log lines go to
    // agent.log.
    void addAccount(int domainPort) {
        zvmg::JsonObject m;
        m.setBodyString("deviceId", vttest::kDevice);
        m.setBodyString("sipAccount", "1001");
        m.setBodyString("sipClientPwd", kPassword);
        m.setBodyString("sipDomain", "127.0.0.1:" + std::to_string(domainPort));
        m.setBodyString("dstSipAccount_1", "2001");
        m.setBodyString("dstSipAccount_2", "2002");
        siptest::StderrToFile log(dir_.file("agent.log"));
        sip_.addSipAccount(&m);
    }

    // Three seconds of a 440 Hz tone in A-law, which sipp streams as PCMA RTP once the call is up; the
    // scenario action that plays it.
    std::string toneAction() {
        vttest::ToneSender tone(440);
        std::ofstream out(dir_.file("tone.alaw"), std::ios::binary);
        for (int i = 0; i < 150; ++i) out << tone.next().substr(12);
        return "<nop><action><exec rtp_stream=\"" + dir_.file("tone.alaw") + ",1,8\" /></action></nop>";
    }
    platform::Child sipp(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"sipp", "-i", "127.0.0.1", "-nostdin", "-timeout", "20s", "-timeout_error"});
        platform::SpawnOptions o;
        o.quiet = true;
        o.workingDir = dir_.path();
        return platform::spawn(args, o);
    }
    static std::string freePort() { return std::to_string(zvmg::PortPool::getInstance().getFreeUdpPort()); }
    // The account at a domain that is not there, called by a sipp phone with its 440 Hz tone (the
    // scenario's keys as given); a pid of -1 when the agent's SIP port was not learnt.
    platform::Child phoneCalls(const std::string& talkMs, const std::string& rtpPort,
                               const std::string& onQuiet) {
        const int domainPort = zvmg::PortPool::getInstance().getFreeUdpPort();
        addAccount(domainPort);
        const int agentSipPort = siptest::agentSipPortFromRegister(domainPort);
        if (agentSipPort <= 0) return {};
        siptest::fillScenario(std::string(SCENARIO_DIR) + "/uac_pcma.xml", dir_.file("phone.xml"),
                              {{"[media]", toneAction()},
                               {"[talk_ms]", talkMs},
                               {"[rtp_port]", rtpPort},
                               {"[on_quiet]", onQuiet}});
        return sipp({"-sf", dir_.file("phone.xml"), "-p", freePort(), "-mp", freePort(), "-s", "1001", "-m",
                     "1", "127.0.0.1:" + std::to_string(agentSipPort)});
    }
    // The device calls the computer "pc-1" ("WIN_SDK" behind a stand-in RelayTalk; the device learns whom
    // to call from the registration of the computer's own talk); the gateway's request goes to the
    // device's agent.
    void deviceCalls() {
        install(ZV_PLUGIN_STAND_IN, "RelayTalk/libRelayTalk.so");
        setRelayServer(7000);
        zvmg::JsonObject pc = talkConfig("pc-1", "WIN_SDK", deviceIp());
        mgr().addTalkDevice(&pc);
        requestTalk("s-pc", 9, 9, "pc-1");
        ASSERT_TRUE(sim_.waitLine("REGISTER pc-1_proxy", 5s));
        ASSERT_TRUE(testutil::waitFor([&] { return session("pc-1") && session("pc-1")->isTalking(); }));
        ASSERT_TRUE(sim_.command("call"));
    }
    // The device hangs up in a talk with a SIP peer: the talk ends, and the sipp peer (which fails unless it
    // is hung up) ends with 0 once the agent, which logs `agentSays`, has hung up on it.
    void deviceHangsUp(platform::Child& peer, const std::string& agentSays) {
        ASSERT_TRUE(sim_.command("bye"));
        EXPECT_EQ(platform::waitChild(peer), 0) << siptest::readFile(dir_.file("agent.log"));
        EXPECT_TRUE(testutil::waitFor([&] { return idle(); }, 10s));
        sip_.stop();
        const std::string log = siptest::readFile(dir_.file("agent.log"));
        EXPECT_NE(log.find(agentSays), std::string::npos) << log;
    }
    std::chrono::milliseconds silenceTimeout() const override { return 3000ms; }

    zvmg::SipClientManager sip_;
};

TEST_F(SipE2eTest, PhoneAndDeviceHearEachOtherAndThePhonesByeEndsTheTalkOnBothSides) {
    testutil::LogCapture logs;
    // The phone's SDP names a port of the test: what the agent sends the phone arrives there.
    vttest::Port phoneEar;
    platform::Child phone = phoneCalls("3000", std::to_string(phoneEar.port()), "ontimeout=\"hangup\"");
    ASSERT_GT(phone.pid, 0);
    auto client = sip_.findClient(vttest::kDevice);
    ASSERT_TRUE(client && client->running());

    // The device hears the phone's 440 Hz.
    ASSERT_TRUE(
        testutil::waitFor([&] { return testutil::readFile(dir_.file("heard.pcma")).size() >= 8000; }, 10s))
        << siptest::readFile(dir_.file("agent.log"));
    EXPECT_NEAR(440, vttest::toneHz(testutil::readFile(dir_.file("heard.pcma"))), 15);
    EXPECT_TRUE(session() && session()->isTalking());
    // The phone is sent the device's 1 kHz as PCMA.
    ASSERT_TRUE(testutil::waitFor([&] { return phoneEar.alawPayloads().size() >= 8000; }, 10s))
        << siptest::readFile(dir_.file("agent.log"));
    EXPECT_NEAR(1000, vttest::toneHz(phoneEar.alawPayloads()), 30);

    // The phone hangs up: sipp's BYE is answered, and the gateway's talk ends.
    EXPECT_EQ(platform::waitChild(phone), 0);
    EXPECT_TRUE(testutil::waitFor([&] { return idle(); }, 10s)) << siptest::readFile(dir_.file("agent.log"));
    ASSERT_TRUE(sim_.waitLine("BYE", 5s));

    EXPECT_EQ(siptest::readFile("/proc/" + std::to_string(client->pid()) + "/cmdline").find(kPassword),
              std::string::npos);
    sip_.stop();
    const std::string agentLog = siptest::readFile(dir_.file("agent.log"));
    EXPECT_NE(agentLog.find("established"), std::string::npos) << agentLog;
    EXPECT_EQ(agentLog.find(kPassword), std::string::npos);
    for (auto& line : logs.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

// The device hangs up while a phone talks with it: the gateway ends the talk once the device is silent,
// and its answer reaches the agent, which hangs up the phone (sipp fails unless that BYE comes).
TEST_F(SipE2eTest, DeviceThatHangsUpEndsThePhonesCall) {
    platform::Child phone = phoneCalls("15000", "[media_port]", "");
    ASSERT_GT(phone.pid, 0);
    ASSERT_TRUE(
        testutil::waitFor([&] { return testutil::readFile(dir_.file("heard.pcma")).size() >= 4000; }, 10s))
        << siptest::readFile(dir_.file("agent.log"));

    deviceHangsUp(phone, "ended by the gateway");
}

// The simulator calls: the gateway's request for the device goes to its agent, which rings the
// destination accounts at the domain in turn. The domain (sipp) refuses the accounts of the case, answers
// the next one, plays a 440 Hz tone and hangs up after a while.
struct CallOutCase {
    const char* name;
    const char* refused;  // accounts the domain refuses (a regular expression)
    const char* refusal;  // its answer
    int invites;          // INVITEs the domain sees
};

void PrintTo(const CallOutCase& c, std::ostream* os) {
    *os << c.name;
}

class SipE2eCallOutTest : public SipE2eTest, public ::testing::WithParamInterface<CallOutCase> {};

TEST_P(SipE2eCallOutTest, DeviceCallReachesTheFirstDestinationThatAnswersAndTalksBothWays) {
    const CallOutCase& c = GetParam();
    vttest::Port calleeEar;
    const int domainPort = zvmg::PortPool::getInstance().getFreeUdpPort();
    siptest::fillScenario(std::string(SCENARIO_DIR) + "/uas_talk.xml", dir_.file("domain.xml"),
                          {{"[refused]", c.refused},
                           {"[refusal]", c.refusal},
                           {"[media]", toneAction()},
                           {"[talk_ms]", "3000"},
                           {"[rtp_port]", std::to_string(calleeEar.port())}});
    platform::Child domain = sipp({"-sf", dir_.file("domain.xml"), "-p", std::to_string(domainPort), "-mp",
                                   freePort(), "-m", std::to_string(1 + c.invites)});
    ASSERT_GT(domain.pid, 0);
    std::this_thread::sleep_for(300ms);  // sipp binds its port
    addAccount(domainPort);
    ASSERT_GT(sip_.getPort(vttest::kDevice), 0);

    const std::size_t seen = replies_.count();
    deviceCalls();
    // The callee took the call: the device is told so, and both hear each other.
    ASSERT_TRUE(sim_.waitLine("ACCEPTED", 10s))
        << siptest::readFile(dir_.file("agent.log")) << ::testing::PrintToString(sim_.lines());
    ASSERT_TRUE(testutil::waitFor([&] { return calleeEar.alawPayloads().size() >= 8000; }, 10s))
        << siptest::readFile(dir_.file("agent.log"));
    EXPECT_NEAR(1000, vttest::toneHz(calleeEar.alawPayloads()), 30);
    ASSERT_TRUE(
        testutil::waitFor([&] { return testutil::readFile(dir_.file("heard.pcma")).size() >= 8000; }, 10s))
        << siptest::readFile(dir_.file("agent.log"));
    EXPECT_NEAR(440, vttest::toneHz(testutil::readFile(dir_.file("heard.pcma"))), 15);
    // The gateway's request went to the agent alone, not to the computer's answer port.
    const auto texts = replies_.got();
    for (std::size_t i = seen; i < texts.size(); ++i)
        EXPECT_NE("req", fixtures::CloudServer::parse(texts[i])["msgType"].asString()) << texts[i];

    // The callee hangs up: the device gets its BYE and the gateway's talk ends. sipp ends with 0 only when
    // each INVITE came as the case expects, to the account it expects, and its BYE was answered.
    EXPECT_EQ(platform::waitChild(domain), 0);
    EXPECT_TRUE(sim_.waitLine("BYE", 10s)) << siptest::readFile(dir_.file("agent.log"));
    EXPECT_TRUE(testutil::waitFor([&] { return idle(); }, 10s)) << siptest::readFile(dir_.file("agent.log"));
    sip_.stop();
    const std::string log = siptest::readFile(dir_.file("agent.log"));
    EXPECT_EQ(log.find("calling destination 2") != std::string::npos, c.invites == 2) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, SipE2eCallOutTest,
                         ::testing::Values(CallOutCase{"FirstAnswers", "none", "486 Busy Here", 1},
                                           CallOutCase{"FirstBusy", "2001", "486 Busy Here", 2},
                                           CallOutCase{"FirstDeclines", "2001", "603 Decline", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The device hangs up a call its agent placed: the gateway ends the talk once the device is silent and
// tells the agent, which hangs up the callee (the domain's sipp waits for that BYE).
TEST_F(SipE2eTest, DeviceThatHangsUpEndsTheCalleesCall) {
    const int domainPort = zvmg::PortPool::getInstance().getFreeUdpPort();
    siptest::fillScenario(std::string(SCENARIO_DIR) + "/uas_answer.xml", dir_.file("domain.xml"),
                          {{"[refused]", "none"}, {"[refusal]", "486 Busy Here"}});
    platform::Child domain = sipp(
        {"-sf", dir_.file("domain.xml"), "-p", std::to_string(domainPort), "-mp", freePort(), "-m", "2"});
    ASSERT_GT(domain.pid, 0);
    std::this_thread::sleep_for(300ms);  // sipp binds its port
    addAccount(domainPort);
    deviceCalls();
    ASSERT_TRUE(sim_.waitLine("ACCEPTED", 10s)) << siptest::readFile(dir_.file("agent.log"));

    deviceHangsUp(domain, "stopped by the gateway");
}

}  // namespace

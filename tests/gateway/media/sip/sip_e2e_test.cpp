// A SIP phone (sipp) calls a talk device's account: its agent, started by the account manager, asks the
// gateway's video talk for the device, which bridges the phone's audio to the intercom device simulator.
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
        zvmg::LocalPeerEngine::setSipPortLookup([this](const std::string& id) { return sip_.getPort(id); });
        sip_.start(dir_.file("SipAgent"));
    }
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

    zvmg::SipClientManager sip_;
};

TEST_F(SipE2eTest, PhonesToneReachesTheDeviceAndItsByeEndsTheTalkOnBothSides) {
    testutil::LogCapture logs;
    const int domainPort = zvmg::PortPool::getInstance().getFreeUdpPort();
    addAccount(domainPort);
    auto client = sip_.findClient(vttest::kDevice);
    ASSERT_TRUE(client && client->running());
    const int agentSipPort = siptest::agentSipPortFromRegister(domainPort);
    ASSERT_GT(agentSipPort, 0);

    // Three seconds of a 440 Hz tone in A-law, which sipp streams as PCMA RTP once the call is up.
    {
        vttest::ToneSender tone(440);
        std::ofstream out(dir_.file("tone.alaw"), std::ios::binary);
        for (int i = 0; i < 150; ++i) out << tone.next().substr(12);
    }
    siptest::fillScenario(std::string(SCENARIO_DIR) + "/uac_pcma.xml", dir_.file("phone.xml"),
                          {{"[media]", "<nop><action><exec rtp_stream=\"" + dir_.file("tone.alaw") +
                                           ",1,8\" /></action></nop>"},
                           {"[talk_ms]", "3000"}});
    platform::SpawnOptions o;
    o.quiet = true;
    o.workingDir = dir_.path();
    const std::string phonePort = std::to_string(zvmg::PortPool::getInstance().getFreeUdpPort());
    const std::string mediaPort = std::to_string(zvmg::PortPool::getInstance().getFreeUdpPort());
    platform::Child phone =
        platform::spawn({"sipp", "-sf", dir_.file("phone.xml"), "-i", "127.0.0.1", "-p", phonePort, "-mp",
                         mediaPort, "-s", "1001", "-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error",
                         "127.0.0.1:" + std::to_string(agentSipPort)},
                        o);
    ASSERT_GT(phone.pid, 0);

    // The device hears the phone.
    ASSERT_TRUE(
        testutil::waitFor([&] { return testutil::readFile(dir_.file("heard.pcma")).size() >= 8000; }, 10s))
        << siptest::readFile(dir_.file("agent.log"));
    EXPECT_NEAR(440, vttest::toneHz(testutil::readFile(dir_.file("heard.pcma"))), 15);
    EXPECT_TRUE(session() && session()->isTalking());

    // The phone hangs up: sipp's BYE is answered, and the gateway's talk ends.
    EXPECT_EQ(platform::waitChild(phone), 0);
    EXPECT_TRUE(testutil::waitFor([&] { return idle(); }, 10s)) << siptest::readFile(dir_.file("agent.log"));

    EXPECT_EQ(siptest::readFile("/proc/" + std::to_string(client->pid()) + "/cmdline").find(kPassword),
              std::string::npos);
    sip_.stop();
    const std::string agentLog = siptest::readFile(dir_.file("agent.log"));
    EXPECT_NE(agentLog.find("established"), std::string::npos) << agentLog;
    EXPECT_EQ(agentLog.find(kPassword), std::string::npos);
    for (auto& line : logs.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

}  // namespace

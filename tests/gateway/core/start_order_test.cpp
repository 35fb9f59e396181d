#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include "core/config.h"
#include "core/gateway_service.h"
#include "core/log_setup.h"
#include "platform/paths.h"
#include "test_util.h"

namespace {

class StartOrderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setProgramDir(dir_.path());
        zvmg::resetConfigForTest();
    }
    void TearDown() override {
        log4cplus::Logger::getInstance(zvmg::kLoggerName).removeAllAppenders();
        platform::setProgramDir("");
    }

    // Every step records its name, so the order start and stop use is visible.
    zvmg::GatewayComponents recording() {
        zvmg::GatewayComponents c;
        auto step = [this](const char* name) { return [this, name] { calls_.push_back(name); }; };
        c.connectComponents = step("connect");
        c.databaseHasTables = [this] {
            calls_.push_back("hasTables");
            return false;
        };
        c.initDatabase = step("initDatabase");
        c.loadParams = step("loadParams");
        c.loadCameras = step("loadCameras");
        c.loadTalkDevices = step("loadTalkDevices");
        c.startLocalConfig = [this](int port) {
            calls_.push_back("startLocalConfig:" + std::to_string(port));
            return 0;
        };
        c.stopLocalConfig = step("stopLocalConfig");
        c.startLocalSignal = [this](int port) {
            calls_.push_back("startLocalSignal:" + std::to_string(port));
            return -1;
        };
        c.stopLocalSignal = step("stopLocalSignal");
        c.loginCloud = step("loginCloud");
        c.stopCloud = step("stopCloud");
        c.startLiveView = step("startLiveView");
        c.stopLiveView = step("stopLiveView");
        c.startVideoTalk = step("startVideoTalk");
        c.stopVideoTalk = step("stopVideoTalk");
        c.startRecording = step("startRecording");
        c.stopRecording = step("stopRecording");
        c.startMqtt = [this](const zvmg::MqttStartArgs& a) {
            calls_.push_back("startMqtt:" + a.projectNo + "," + a.mgAddr + "," + std::to_string(a.mgPort) +
                             "," + a.host + "," + std::to_string(a.port));
        };
        c.stopMqtt = step("stopMqtt");
        return c;
    }

    std::string log() const { return testutil::readFile(dir_.path() + "/log/ZvorMG.log"); }

    testutil::TempDir dir_;
    std::vector<std::string> calls_;
};

TEST_F(StartOrderTest, StartAndStopFollowTheFixedOrder) {
    testutil::writeFile(dir_.file("cfg.ini"),
                        "[local_config_port]\nlocal_config_port_udp=8997\n[local_signal_port]\n"
                        "local_signal_port_udp=8998\n[file_path_info]\nmgAddrIP=203.0.113.5\n"
                        "[oss_info]\noss_project_no=PRJ\n");
    auto c = recording();
    ASSERT_TRUE(zvmg::start(c));
    zvmg::stop(c);
    EXPECT_EQ(calls_, (std::vector<std::string>{"connect",
                                                "hasTables",
                                                "initDatabase",
                                                "loadParams",
                                                "loadCameras",
                                                "loadTalkDevices",
                                                "startLocalConfig:8997",
                                                "startLocalSignal:8998",
                                                "loginCloud",
                                                "startLiveView",
                                                "startVideoTalk",
                                                "startRecording",
                                                "startMqtt:PRJ,203.0.113.5,8999,127.0.0.1,1883",
                                                "stopLocalConfig",
                                                "stopLocalSignal",
                                                "stopLiveView",
                                                "stopVideoTalk",
                                                "stopRecording",
                                                "stopCloud",
                                                "stopMqtt"}));
    std::string text = log();
    EXPECT_NE(text.find("local configuration channel start success, UDP port 8997"), std::string::npos);
    EXPECT_NE(text.find("local signalling channel start failure, UDP port 8998"), std::string::npos);
    EXPECT_NE(text.find("video recording is started"), std::string::npos);
    EXPECT_NE(text.find("management platform SDK is started"), std::string::npos);
    EXPECT_NE(text.find("firewall rule ZVMG_allow (in) result 1"), std::string::npos);
    EXPECT_NE(text.find("firewall rule ZVMG_allow (out) result 1"), std::string::npos);
    // Logging was up before cfg.ini was read, so its lines are in the file too.
    EXPECT_LT(text.find("starting"), text.find("enable_record = 1"));
}

TEST_F(StartOrderTest, ZeroPortsStartNoListenerAndExistingTablesAreKept) {
    auto c = recording();
    c.databaseHasTables = [this] {
        calls_.push_back("hasTables");
        return true;
    };
    ASSERT_TRUE(zvmg::start(c));
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "initDatabase"), 0);
    for (const auto& call : calls_) EXPECT_EQ(call.rfind("startLocal", 0), std::string::npos) << call;
    EXPECT_EQ(log().find("channel start"), std::string::npos);
}

TEST_F(StartOrderTest, UnsetStepsDoNothing) {
    zvmg::GatewayComponents none;
    ASSERT_TRUE(zvmg::start(none));
    zvmg::stop(none);
    std::string text = log();
    EXPECT_EQ(text.find("video recording is started"), std::string::npos);
    EXPECT_NE(text.find("components stopped"), std::string::npos);
}

}  // namespace

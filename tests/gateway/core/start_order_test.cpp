/*
 * Drives zvmg::start and zvmg::stop with GatewayComponents whose steps record their names, and any
 * port or MQTT arguments, into calls_. The recorded list is compared with the expected start and
 * stop order. The tests also cover how cfg.ini values reach the steps, which database results are
 * retried or read as empty, how a stop request cuts a start short, and a run with no steps set.
 * SetUp points the program directory at a temporary folder, so cfg.ini is read from there and the
 * log goes to its log/ZvorMG.log. TearDown detaches the gateway logger's appenders, so the next
 * test logs into its own folder.
 */
#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include "core/config.h"
#include "core/gateway_service.h"
#include "core/log_setup.h"
#include "database/database.h"
#include "platform/paths.h"
#include "test_util.h"

#include <atomic>
#include <thread>

namespace {

class StartOrderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setProgramDir(dir_.path());
        // The configuration is reset after the program directory changes, so cfg.ini is read again
        // from this test's folder.
        zvmg::resetConfigForTest();
    }
    void TearDown() override {
        // Removing the appenders lets the next test's log start in its own folder instead of
        // writing to this one.
        log4cplus::Logger::getInstance(zvmg::kLoggerName).removeAllAppenders();
        platform::setProgramDir("");
    }

    // Every step records its name, so the order start and stop use is visible.
    zvmg::GatewayComponents recording() {
        zvmg::GatewayComponents c;
        // step returns a void callable; dbStep returns one that yields 0, which start takes as a
        // successful read.
        auto step = [this](const char* name) { return [this, name] { calls_.push_back(name); }; };
        auto dbStep = [this](const char* name) {
            return [this, name] {
                calls_.push_back(name);
                return 0;
            };
        };
        c.connectComponents = step("connect");
        // A result of 0 leads start to initDatabase; the later tests return 4 (no initDatabase)
        // and 1 (reportMissingTables instead).
        c.databaseHasTables = [this] {
            calls_.push_back("hasTables");
            return 0;
        };
        c.initDatabase = dbStep("initDatabase");
        c.reportMissingTables = dbStep("reportMissingTables");
        c.loadParams = dbStep("loadParams");
        c.loadCameras = dbStep("loadCameras");
        c.loadTalkDevices = dbStep("loadTalkDevices");
        c.loadSipAccounts = dbStep("loadSipAccounts");
        c.startLocalConfig = [this](int port) {
            calls_.push_back("startLocalConfig:" + std::to_string(port));
            return 0;
        };
        c.stopLocalConfig = step("stopLocalConfig");
        // -1 shows that a failing signalling listener is logged as a "start failure" and that
        // start still goes on.
        c.startLocalSignal = [this](int port) {
            calls_.push_back("startLocalSignal:" + std::to_string(port));
            return -1;
        };
        c.stopLocalSignal = step("stopLocalSignal");
        c.startSipAccounts = step("startSipAccounts");
        c.stopSipAccounts = step("stopSipAccounts");
        c.loginCloud = step("loginCloud");
        c.stopCloud = step("stopCloud");
        c.startLiveView = step("startLiveView");
        c.stopLiveView = step("stopLiveView");
        c.startVideoTalk = step("startVideoTalk");
        c.stopVideoTalk = step("stopVideoTalk");
        c.startRecording = step("startRecording");
        c.stopRecording = step("stopRecording");
        // All five arguments are joined with commas, so one expected string shows projectNo,
        // mgAddr, mgPort, host and port.
        c.startMqtt = [this](const zvmg::MqttStartArgs& a) {
            calls_.push_back("startMqtt:" + a.projectNo + "," + a.mgAddr + "," + std::to_string(a.mgPort) +
                             "," + a.host + "," + std::to_string(a.port));
        };
        c.stopMqtt = step("stopMqtt");
        c.removeLeftRecordings = step("removeLeftRecordings");
        c.stopLeftRecordings = step("stopLeftRecordings");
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
    // Stop is not start reversed: it begins with the left recordings and the local channels and
    // ends with MQTT and the SIP accounts.
    EXPECT_EQ(calls_, (std::vector<std::string>{"connect",
                                                "hasTables",
                                                "initDatabase",
                                                "loadParams",
                                                "loadCameras",
                                                "loadTalkDevices",
                                                "loadSipAccounts",
                                                "startLocalConfig:8997",
                                                "startLocalSignal:8998",
                                                "startSipAccounts",
                                                "loginCloud",
                                                "startLiveView",
                                                "startVideoTalk",
                                                "startRecording",
                                                "startMqtt:PRJ,203.0.113.5,8999,127.0.0.1,1883",
                                                "removeLeftRecordings",
                                                "stopLeftRecordings",
                                                "stopLocalConfig",
                                                "stopLocalSignal",
                                                "stopLiveView",
                                                "stopVideoTalk",
                                                "stopRecording",
                                                "stopCloud",
                                                "stopMqtt",
                                                "stopSipAccounts"}));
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

// With no cfg.ini written both local ports are 0, so neither startLocal step runs and no "channel
// start" line is logged; a table count of 4 skips initDatabase.
TEST_F(StartOrderTest, ZeroPortsStartNoListenerAndExistingTablesAreKept) {
    auto c = recording();
    c.databaseHasTables = [this] {
        calls_.push_back("hasTables");
        return 4;
    };
    ASSERT_TRUE(zvmg::start(c));
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "initDatabase"), 0);
    for (const auto& call : calls_) EXPECT_EQ(call.rfind("startLocal", 0), std::string::npos) << call;
    EXPECT_EQ(log().find("channel start"), std::string::npos);
}

// A file that holds tables is checked for missing gateway tables instead of getting them; a table it
// lacks reads as empty at once: no retry, and nothing from the start's own retry lines.
TEST_F(StartOrderTest, AMissingTableReadsAsEmptyAndIsNeverRetried) {
    auto c = recording();
    c.databaseHasTables = [this] {
        calls_.push_back("hasTables");
        return 1;
    };
    c.loadCameras = [this] {
        calls_.push_back("loadCameras");
        return database::kNoTable;
    };
    c.loadTalkDevices = [this] {
        calls_.push_back("loadTalkDevices");
        return database::kNoTable;
    };
    // Short timings keep any retry wait brief, so a retry would add calls rather than hang the
    // test.
    const zvmg::StartTimings fast{std::chrono::milliseconds(1), std::chrono::milliseconds(4)};
    ASSERT_TRUE(zvmg::start(c, nullptr, fast));
    // Elements 1 to 6 follow "connect" at index 0; a table count of 1 yields reportMissingTables
    // in place of initDatabase, and each loader runs once.
    const std::vector<std::string> db(calls_.begin() + 1, calls_.begin() + 7);
    EXPECT_EQ(db, (std::vector<std::string>{"hasTables", "reportMissingTables", "loadParams", "loadCameras",
                                            "loadTalkDevices", "loadSipAccounts"}));
    EXPECT_NE(std::find(calls_.begin(), calls_.end(), "startMqtt:,,8999,127.0.0.1,1883"), calls_.end());
    EXPECT_EQ(log().find("ERROR {gateway_service.cpp"), std::string::npos) << log();
}

// A database step that cannot read (another writer's lock) is retried with back-off until it reads;
// it never counts as "nothing stored", and each streak is logged once.
TEST_F(StartOrderTest, DatabaseStepsAreRetriedUntilTheyRead) {
    auto c = recording();
    int tableChecks = 0, paramReads = 0, sipReads = 0;
    c.databaseHasTables = [&] {
        calls_.push_back("hasTables");
        // Both -1 and -2 are retried: checks 1 and 2 return -2 and check 3 returns 4, so the step
        // runs 3 times.
        return ++tableChecks < 3 ? -2 : 4;
    };
    c.loadParams = [&] {
        calls_.push_back("loadParams");
        // Reads 1 to 3 return -1 and read 4 returns 0, so start logs "succeeded at attempt 4".
        return ++paramReads < 4 ? -1 : 0;
    };
    // The SIP accounts too: a "sipConfig" must never find them unread.
    c.loadSipAccounts = [&] {
        calls_.push_back("loadSipAccounts");
        return ++sipReads < 3 ? -2 : 0;
    };
    const zvmg::StartTimings fast{std::chrono::milliseconds(1), std::chrono::milliseconds(4)};
    ASSERT_TRUE(zvmg::start(c, nullptr, fast));
    EXPECT_EQ(tableChecks, 3);
    EXPECT_EQ(paramReads, 4);
    EXPECT_EQ(sipReads, 3);
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "initDatabase"), 0);
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "loadCameras"), 1);
    EXPECT_NE(std::find(calls_.begin(), calls_.end(), "startMqtt:,,8999,127.0.0.1,1883"), calls_.end());

    std::string text = log();
    auto count = [&](const std::string& s) {
        int n = 0;
        for (auto p = text.find(s); p != std::string::npos; p = text.find(s, p + 1)) ++n;
        return n;
    };
    // The three failing steps make three streaks of 2, 3 and 2 failures, and each streak logs a
    // single ERROR line, not 7.
    EXPECT_EQ(count("ERROR {gateway_service.cpp"), 3) << text;  // one line per streak
    EXPECT_EQ(count("database table check failed"), 1);
    EXPECT_EQ(count("loading the server parameters failed"), 1);
    EXPECT_EQ(count("database table check succeeded at attempt 3"), 1);
    EXPECT_EQ(count("loading the server parameters succeeded at attempt 4"), 1);
    EXPECT_EQ(count("loading the SIP accounts failed: the database file is busy"), 1);
    EXPECT_EQ(count("loading the SIP accounts succeeded at attempt 3"), 1);
    // The last success comes before the firewall line, so start finishes its retries before it
    // goes on.
    EXPECT_LT(text.find("succeeded at attempt 4"), text.find("firewall rule ZVMG_allow (out)"));
}

// A stop request ends start at the step it reaches: during a retry wait, or before any step.
TEST_F(StartOrderTest, StopIsHonouredDuringStart) {
    platform::ServiceControl control;
    auto c = recording();
    std::atomic<int> reads{0};
    c.loadParams = [&] {
        ++reads;
        return -2;  // never readable
    };
    // The stopper waits for two failed reads and then requests a stop, so the stop falls inside a
    // retry wait.
    std::thread stopper([&] {
        testutil::waitFor([&] { return reads.load() >= 2; });
        control.requestStop();
    });
    // With waits of 20 ms up to 60 s, finishing in under 30 s shows the stop ended the wait early;
    // loadCameras and loginCloud never run, yet start still returns true.
    const zvmg::StartTimings slow{std::chrono::milliseconds(20), std::chrono::seconds(60)};
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(zvmg::start(c, &control, slow));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_GE(reads.load(), 2);
    EXPECT_EQ(std::find(calls_.begin(), calls_.end(), "loadCameras"), calls_.end());
    EXPECT_EQ(std::find(calls_.begin(), calls_.end(), "loginCloud"), calls_.end());
    EXPECT_NE(log().find("stop requested during start"), std::string::npos);

    // Already stopped: nothing after cfg.ini runs.
    calls_.clear();
    // The control stays stopped, so this start runs no step at all.
    ASSERT_TRUE(zvmg::start(c, &control, slow));
    EXPECT_TRUE(calls_.empty());
}

TEST_F(StartOrderTest, UnsetStepsDoNothing) {
    // A default GatewayComponents has no steps set; start and stop still succeed, and stop still
    // logs "components stopped".
    zvmg::GatewayComponents none;
    ASSERT_TRUE(zvmg::start(none));
    zvmg::stop(none);
    std::string text = log();
    EXPECT_EQ(text.find("video recording is started"), std::string::npos);
    EXPECT_NE(text.find("components stopped"), std::string::npos);
}

}  // namespace

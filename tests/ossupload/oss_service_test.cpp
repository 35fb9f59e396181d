// Reading cfg.ini, the log set-up and the wait for complete settings.

#include "oss_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fixtures/name_service.h"
#include "platform/paths.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// Counts non-overlapping matches by moving past each one. Example: count("aaaa", "aa") finds
// positions 0 and 2 and returns 2.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// Each test gets a fresh program folder and must have a working log set-up before it starts.
// TearDown clears the folder so later tests do not use a removed path.
struct ServiceTest : ::testing::Test {
    testutil::TempDir dir;
    void SetUp() override {
        platform::setProgramDir(dir.path());
        ASSERT_EQ(ossserver::initLogConfig(), 0);
    }
    void TearDown() override { platform::setProgramDir(""); }
    void cfg(const std::string& text) { testutil::writeFile(dir.file("cfg.ini"), text, 0600); }
    std::string log() const { return testutil::readFile(dir.file("log/ZvmgOssServer.log")); }
};

// A complete [oss_info] section. Its distinctive secret lets tests show that the secret is never
// logged.
const std::string kOssInfo =
    "[oss_info]\noss_url=http://127.0.0.1:9\noss_key=LTAIkey\noss_secret=TopSecret42\n"
    "oss_bucket_name=zv-clips\noss_project_no=P-7\n";

// SetUp's initLogConfig has already written the defaults: an INFO logger and a log path under the
// program folder.
TEST_F(ServiceTest, LogConfigurationIsWrittenWithDefaultsWhenMissing) {
    std::string props = testutil::readFile(dir.file("osslogcfg.properties"));
    EXPECT_NE(props.find("log4cplus.logger.ZvMGDaemonLog=INFO"), std::string::npos);
    EXPECT_NE(props.find(dir.path() + "/log/ZvmgOssServer.log"), std::string::npos);
    // An operator's own file is kept as it is.
    testutil::writeFile(dir.file("osslogcfg.properties"), "log4cplus.rootLogger=OFF\n");
    ASSERT_EQ(ossserver::initLogConfig(), 0);
    EXPECT_EQ(testutil::readFile(dir.file("osslogcfg.properties")), "log4cplus.rootLogger=OFF\n");
}

// The program folder is not the service user's to write (its folder belongs to another user): the log
// set-up still logs into this folder's log/, and says on standard error as well as in the log that its
// settings file could not be written, since a log set-up that cannot be saved may log nowhere.
TEST(ServiceLogSetUp, ASettingsFileThatCannotBeWrittenIsSaidOnStandardError) {
    struct Case {
        const char* what;
        const char* props;  // null: none
        const char* said;
    } cases[] = {
        {"stale file line",
         "log4cplus.logger.ZvMGDaemonLog=INFO, OssFile\n"
         "log4cplus.appender.OssFile=log4cplus::RollingFileAppender\n"
         "log4cplus.appender.OssFile.File=/gone/log/ZvmgOssServer.log\n"
         "log4cplus.appender.OssFile.layout=log4cplus::PatternLayout\n"
         "log4cplus.appender.OssFile.layout.ConversionPattern=%-5p %m%n\n",
         "this start logs as its settings say with log4cplus.appender.OssFile.File="},
        {"missing file", nullptr, "this start uses the default log set-up"},
    };
    for (const Case& c : cases) {
        testutil::TempDir dir;
        // 0755 on the TempDir and 0777 on log/ let user 65534 reach the folder and write its log.
        // 0555 on prog stops it from creating or replacing osslogcfg.properties.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string prog = dir.file("prog");
        std::filesystem::create_directories(prog + "/log");
        ASSERT_EQ(chmod((prog + "/log").c_str(), 0777), 0);
        if (c.props) testutil::writeFile(prog + "/osslogcfg.properties", c.props, 0644);
        ASSERT_EQ(chmod(prog.c_str(), 0555), 0);
        const std::string err = dir.file("stderr");
        // Standard error goes to a file. The child returns 1 if that redirect fails, 2 if
        // initLogConfig fails and 0 otherwise.
        const int rc = fixtures::inChild([&] {
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, 2) < 0) return 1;
            // Root writes anywhere: it runs as another user, as a service user would.
            if (geteuid() == 0 &&
                (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
                return fixtures::kChildSkipped;
            platform::setProgramDir(prog);
            return ossserver::initLogConfig() == 0 ? 0 : 2;
        });
        ASSERT_NE(rc, fixtures::kChildSkipped) << "cannot change to another user";
        EXPECT_EQ(rc, 0) << c.what;
        // The same message must reach both places: with an "ERROR " prefix on standard error, and
        // in this folder's log.
        const std::string line = prog + "/osslogcfg.properties cannot be written (Permission denied); ";
        EXPECT_NE(testutil::readFile(err).find("ERROR " + line + c.said), std::string::npos)
            << c.what << "\n"
            << testutil::readFile(err);
        EXPECT_NE(testutil::readFile(prog + "/log/ZvmgOssServer.log").find(line + c.said), std::string::npos)
            << c.what;
        // The settings file stays as it was; when there was none, it is compared with an empty
        // string.
        EXPECT_EQ(testutil::readFile(prog + "/osslogcfg.properties"), c.props ? c.props : "") << c.what;
        // Write access is restored before the TempDir goes out of scope.
        ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    }
}

TEST_F(ServiceTest, SettingsAndTheirDefaults) {
    // No [file_path_info] gives 1/30/50. Zero and negative intervals fall back to those defaults,
    // and explicit positive values and enable_oss_upload=0 are kept.
    struct Case {
        std::string fileInfo;
        int enable, interval, pic;
    } cases[] = {
        {"", 1, 30, 50},
        {"[file_path_info]\ninterval_time=0\npic_interval_time=-5\n", 1, 30, 50},
        {"[file_path_info]\nenable_oss_upload=0\ninterval_time=120\npic_interval_time=500\n", 0, 120, 500},
    };
    for (const Case& c : cases) {
        cfg(kOssInfo + c.fileInfo);
        ASSERT_EQ(ossserver::getOssServerInfo(), 0) << c.fileInfo;
        EXPECT_EQ(ossserver::g_pOssUrl, "http://127.0.0.1:9");
        EXPECT_EQ(ossserver::g_pOssSecret, "TopSecret42");
        EXPECT_EQ(ossserver::g_pOssProjectNo, "P-7");
        // g_appDir carries a trailing '/'.
        EXPECT_EQ(ossserver::g_appDir, dir.path() + "/");
        EXPECT_EQ(ossserver::g_enable_oss_upload, c.enable) << c.fileInfo;
        EXPECT_EQ(ossserver::g_interval_time, c.interval) << c.fileInfo;
        EXPECT_EQ(ossserver::g_pic_interval_time, c.pic) << c.fileInfo;
    }
    EXPECT_NE(log().find("Parse Config File. oss_url = http://127.0.0.1:9, oss_key = LTAIkey"),
              std::string::npos);
    EXPECT_EQ(log().find("TopSecret42"), std::string::npos);
}

TEST_F(ServiceTest, FirstMissingSettingIsNamed) {
    struct Case {
        std::string drop;
        const char* line;
    } cases[] = {
        {"oss_url", "Oss Server Url Is Null."},        {"oss_key", "Oss Server Key Is Null."},
        {"oss_secret", "Oss Server Secret Is Null."},  {"oss_bucket_name", "Oss bucket name Is Null."},
        {"oss_project_no", "Oss project no Is Null."},
    };
    for (const Case& c : cases) {
        std::string text = kOssInfo;
        // Only the value is erased, leaving "key=\n". Example for oss_key: erasing starts just
        // after "oss_key=" (8 characters) and removes the 7 characters of "LTAIkey".
        auto at = text.find(c.drop + "=");
        text.erase(at + c.drop.size() + 1, text.find('\n', at) - at - c.drop.size() - 1);
        cfg(text);
        // The log builds up across cases, so each case checks for exactly one new line.
        std::size_t before = count(log(), c.line);
        EXPECT_EQ(ossserver::getOssServerInfo(), -1) << c.drop;
        EXPECT_EQ(count(log(), c.line), before + 1) << c.drop;
    }
    cfg(kOssInfo + "[oss_info]\n");
    std::string longUrl = "[oss_info]\noss_url=http://" + std::string(130, 'a') + "\n";
    cfg(longUrl);
    EXPECT_EQ(ossserver::getOssServerInfo(), -1);
}

TEST_F(ServiceTest, StartWaitsForCompleteSettingsAndHonoursAStop) {
    cfg("[oss_info]\noss_url=http://127.0.0.1:9\noss_key=\n");
    platform::ServiceControl control;
    ossserver::ServiceTimings timings;
    // With a 100 ms retry and a stop after 550 ms, about five periods pass; the bounds 4 to 8
    // allow for scheduling delays.
    timings.settingsRetry = 100ms;
    std::thread service([&] { ossserver::start(control, timings); });
    std::this_thread::sleep_for(550ms);
    auto begin = std::chrono::steady_clock::now();
    control.requestStop();
    service.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    // One line a period, naming the first missing key.
    std::size_t lines = count(log(), "Oss Server Key Is Null.");
    EXPECT_GE(lines, 4u);
    EXPECT_LE(lines, 8u);
    EXPECT_EQ(log().find("OssServer service Started."), std::string::npos);
}

TEST_F(ServiceTest, UploadSwitchedOffStartsNoScan) {
    cfg(kOssInfo + "[file_path_info]\nenable_oss_upload=0\n");
    platform::ServiceControl control;
    // Called on this thread with no stop requested: with upload switched off, start returns on its
    // own without ever logging "Started".
    ossserver::start(control);
    EXPECT_NE(log().find("g_enable_oss_upload == 0"), std::string::npos);
    EXPECT_EQ(log().find("OssServer service Started."), std::string::npos);
}

}  // namespace

/*
 * Tests the gateway's configuration module against a cfg.ini and a logcfg.properties in a
 * temporary program directory. Each test points the program directory at its own TempDir, resets
 * the loaded state, and calls getSignalServerUrl to load the file before reading the getters. The
 * tests cover the defaults when the file is absent, and the range checks that turn out-of-range
 * numbers into defaults with an ERROR line. They also cover the refusal of FIFOs, overlong values
 * and multi-line values. The rest check the writers that change the file with or without the
 * memory copies, the log-config path rewrite, and reads racing a writer.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fixtures/log_capture.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "test_util.h"

namespace {

class ConfigTest : public ::testing::Test {
  protected:
    // The program directory is set before the reset and the load, so that g_appDir and cfgIniPath
    // derive from this test's TempDir. The reset runs for every test so that values loaded by an
    // earlier test do not leak in.
    void SetUp() override {
        platform::setProgramDir(dir_.path());
        zvmg::resetConfigForTest();
    }
    // Cleared so that later suites do not resolve paths into a TempDir that is deleted with the
    // fixture.
    void TearDown() override { platform::setProgramDir(""); }
    std::string ini() const { return dir_.file("cfg.ini"); }
    testutil::TempDir dir_;
};

TEST_F(ConfigTest, MissingFileGivesEveryDefault) {
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    // g_appDir keeps a trailing slash, unlike g_appDirNoSlash in the log-config test.
    EXPECT_EQ(zvmg::g_appDir, dir_.path() + "/");
    EXPECT_EQ(zvmg::cfgIniPath(), dir_.path() + "/cfg.ini");
    EXPECT_EQ(zvmg::localConfigPort(), 0);
    EXPECT_EQ(zvmg::localSignalPort(), 0);
    EXPECT_EQ(zvmg::rtspType(), 0);
    EXPECT_EQ(zvmg::mustTurn(), 0);
    EXPECT_EQ(zvmg::recordSwitch(), 1);
    EXPECT_EQ(zvmg::recordIntervalTime(), 60);
    EXPECT_EQ(zvmg::sendMgInfoIntervalTime(), 300);
    EXPECT_EQ(zvmg::bucketName(), "");
    EXPECT_EQ(zvmg::mgAddrIp(), "");
    EXPECT_EQ(zvmg::projectNo(), "");
    EXPECT_FALSE(testutil::exists(ini()));  // reading creates nothing
}

// One file sets every key. Only the keys outside their range change on reading; the intervals
// below 1 are kept as read and replaced only by the effective getters.
TEST_F(ConfigTest, ReadsEveryKeyAndClampsWhereUsed) {
    testutil::writeFile(
        ini(),
        "[local_config_port]\nlocal_config_port_udp=8997\n"
        "[local_signal_port]\nlocal_signal_port_udp=70000\n"
        "[rtsp_client_type]\nrtsp_type=2\n"
        "[rsa_encrypt]\nmust_turn=1\n"
        "[file_path_info]\nenable_record=0\nrecord_interval_time=0\nsendMGInfo_interval_time=-5\n"
        "mgAddrIP=192.0.2.10\n"
        "[oss_info]\noss_bucket_name=bucket\noss_project_no=P-1\n");
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    EXPECT_EQ(zvmg::localConfigPort(), 8997);
    EXPECT_EQ(zvmg::localSignalPort(), 0);  // outside 1..65535: no listener
    EXPECT_EQ(zvmg::rtspType(), 2);
    EXPECT_EQ(zvmg::mustTurn(), 1);
    EXPECT_EQ(zvmg::recordSwitch(), 0);
    EXPECT_EQ(zvmg::recordIntervalTime(), 0);  // stored as read
    // The record interval was read as 0, so 60 is used. The report interval was read as -5, so 300
    // is used.
    EXPECT_EQ(zvmg::effectiveRecordInterval(), 60);
    EXPECT_EQ(zvmg::sendMgInfoIntervalTime(), -5);
    EXPECT_EQ(zvmg::effectiveSendMgInfoInterval(), 300);
    EXPECT_EQ(zvmg::mgAddrIp(), "192.0.2.10");
    EXPECT_EQ(zvmg::bucketName(), "bucket");
    EXPECT_EQ(zvmg::projectNo(), "P-1");
}

// Numbers never wrap: outside the 32-bit range or the key's range, a key takes its default with an
// ERROR line naming it.
struct NumberCase {
    const char* name;
    const char* line;  // "section|key=value"
    // The getter that is checked after the load, for example zvmg::mustTurn.
    int (*read)();
    int expect;
    // True when the value must be refused with a logged line naming the key; false when no "is
    // outside" line may appear.
    bool error;
};

// gtest finds this overload and prints the case name instead of the struct's bytes in failure
// messages.
void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfigNumbers : public ConfigTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(ConfigNumbers, OutOfRangeTakesTheDefault) {
    const NumberCase& c = GetParam();
    // For "rsa_encrypt|must_turn=2" this gives the section "rsa_encrypt", the line "must_turn=2"
    // and the key "must_turn".
    std::string line = c.line;
    std::string section = line.substr(0, line.find('|'));
    std::string keyValue = line.substr(line.find('|') + 1);
    testutil::writeFile(ini(), "[" + section + "]\n" + keyValue + "\n");
    // The capture starts before the load, so it sees the line logged while the file is read.
    testutil::LogCapture log;
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    EXPECT_EQ(c.read(), c.expect);
    const std::string key = keyValue.substr(0, keyValue.find('='));
    if (c.error)
        EXPECT_EQ(log.levelOf("] " + key + " = "), 40000) << key;
    else
        EXPECT_EQ(log.count(" is outside "), 0);
}

// Each "would wrap" value is 4294967296 plus a value that passes as valid: 4294967297 truncated to
// 32 bits is 1, and 4294967296 + 65535 gives 4295032831. 2147483648 is negative as a signed 32-bit
// int. 2147484 seconds is 2147484000 ms, just past 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigNumbers,
    ::testing::Values(
        NumberCase{"must_turn_would_wrap_to_1", "rsa_encrypt|must_turn=4294967297", zvmg::mustTurn, 0, true},
        NumberCase{"must_turn_2", "rsa_encrypt|must_turn=2", zvmg::mustTurn, 0, true},
        NumberCase{"must_turn_1", "rsa_encrypt|must_turn=1", zvmg::mustTurn, 1, false},
        NumberCase{"signal_port_would_wrap_to_65535", "local_signal_port|local_signal_port_udp=4295032831",
                   zvmg::localSignalPort, 0, true},
        NumberCase{"signal_port_70000", "local_signal_port|local_signal_port_udp=70000",
                   zvmg::localSignalPort, 0, true},
        NumberCase{"config_port_negative", "local_config_port|local_config_port_udp=-1",
                   zvmg::localConfigPort, 0, true},
        NumberCase{"config_port_65535", "local_config_port|local_config_port_udp=65535",
                   zvmg::localConfigPort, 65535, false},
        NumberCase{"record_interval_would_turn_negative", "file_path_info|record_interval_time=2147483648",
                   zvmg::recordIntervalTime, 60, true},
        NumberCase{"record_interval_past_32bit_millis", "file_path_info|record_interval_time=2147484",
                   zvmg::recordIntervalTime, 60, true},
        NumberCase{"record_interval_below_1_kept", "file_path_info|record_interval_time=-5",
                   zvmg::recordIntervalTime, -5, false},
        NumberCase{"report_interval_would_wrap", "file_path_info|sendMGInfo_interval_time=4294967596",
                   zvmg::sendMgInfoIntervalTime, 300, true},
        NumberCase{"report_interval_day", "file_path_info|sendMGInfo_interval_time=86400",
                   zvmg::sendMgInfoIntervalTime, 86400, false},
        NumberCase{"enable_record_2", "file_path_info|enable_record=2", zvmg::recordSwitch, 1, true},
        NumberCase{"enable_record_0", "file_path_info|enable_record=0", zvmg::recordSwitch, 0, false},
        NumberCase{"rtsp_type_would_wrap", "rtsp_client_type|rtsp_type=4294967298", zvmg::rtspType, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO named cfg.ini is never opened for reading (it would block the start for good): every key
// takes its default, with an ERROR line.
TEST_F(ConfigTest, NonRegularCfgIniGivesTheDefaults) {
    // A FIFO has no writer here, so opening it for reading would hang the load.
    ASSERT_EQ(mkfifo(ini().c_str(), 0600), 0);
    testutil::LogCapture log;
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    EXPECT_EQ(zvmg::recordIntervalTime(), 60);
    EXPECT_EQ(log.levelOf("cfg.ini is not a regular file"), 40000);
    // The writer refuses as well, and lstat shows the FIFO was not replaced by a regular file.
    EXPECT_EQ(zvmg::writeMgAddrIp("192.0.2.1"), -1);
    struct stat st {};
    ASSERT_EQ(lstat(ini().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // The log-config rewrite applies the same check to its own file.
    ASSERT_EQ(mkfifo(dir_.file("logcfg.properties").c_str(), 0600), 0);
    zvmg::fixLogConfigPath();
    ASSERT_EQ(lstat(dir_.file("logcfg.properties").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(log.levelOf("logcfg.properties is not a regular file"), 40000);
}

TEST_F(ConfigTest, OverlongTextIsIgnoredNotCut) {
    std::string longText(128, 'x');
    // A 128-character value is dropped whole on reading, not shortened to fit.
    testutil::writeFile(ini(), "[oss_info]\noss_project_no=" + longText + "\n");
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    EXPECT_EQ(zvmg::projectNo(), "");
    // The load runs again before the write, so the refusal below comes from the writer's own
    // length check.
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    EXPECT_EQ(zvmg::writeOssProjectNo(longText), -1);
    // 127 characters is accepted where 128 is refused.
    EXPECT_EQ(zvmg::writeOssProjectNo(std::string(127, 'y')), 0);
}

TEST_F(ConfigTest, WriteOssConfigWritesTheKeysAndReplacesTheMemoryCopies) {
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    // The file is written after the load, so the write must merge into the keys already on disk.
    testutil::writeFile(ini(), "[oss_info]\noss_type=3\noss_app_id=keep\n");
    ASSERT_EQ(zvmg::writeOssConfig("http://oss", "k", "s", "b", "P1", 0, std::string()), 0);
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_url"), "http://oss");
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_key"), "k");
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_secret"), "s");
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_bucket_name"), "b");
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_project_no"), "P1");
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_type"), "3");       // type 0 leaves it
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_app_id"), "keep");  // empty id leaves it
    EXPECT_EQ(zvmg::bucketName(), "b");
    EXPECT_EQ(zvmg::projectNo(), "P1");

    // An empty bucket name is still written as an empty value: the lookup with the default
    // "missing" returns "".
    ASSERT_EQ(zvmg::writeOssConfig("u", "k", "s", "", "", 5, std::string("app")), 0);
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_type"), "5");
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_app_id"), "app");
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_bucket_name", "missing"), "");

    // An absent value writes nothing; a line break in any value refuses the whole write.
    std::string before = testutil::readFile(ini());
    EXPECT_EQ(zvmg::writeOssConfig(std::nullopt, "k", "s", "b", "p", 1, std::nullopt), -1);
    EXPECT_EQ(zvmg::writeOssConfig("u", "k", "s\n[x]", "b", "p", 1, std::nullopt), -1);
    // Both refused writes leave the file byte for byte as it was.
    EXPECT_EQ(testutil::readFile(ini()), before);
    // The memory copy still holds the empty project number from the second write, so the refused
    // writes did not change it.
    EXPECT_EQ(zvmg::projectNo(), "");

    struct stat st {};
    ASSERT_EQ(stat(ini().c_str(), &st), 0);
    // The file is created or left owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Only writeOssConfig replaces the memory copies; these writers change the file alone.
TEST_F(ConfigTest, SmallWritersDoNotTouchMemory) {
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    ASSERT_EQ(zvmg::writeOssProjectNo("P9"), 0);
    ASSERT_EQ(zvmg::writeMgAddrIp("198.51.100.1"), 0);
    EXPECT_EQ(zvmg::writeMgAddrIp(std::nullopt), -1);
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_project_no"), "P9");
    EXPECT_EQ(platform::ini::getString(ini(), "file_path_info", "mgAddrIP"), "198.51.100.1");
    EXPECT_EQ(zvmg::projectNo(), "");
    EXPECT_EQ(zvmg::mgAddrIp(), "");
}

// No cfg.ini exists, so the writer creates it with exactly these keys in this order. recordSwitch
// changes without a reload.
TEST_F(ConfigTest, UploadParamsSwitchRecordingAtOnce) {
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    ASSERT_EQ(zvmg::setOssUploadParam(0, 45, 7, 100, 200), 0);
    EXPECT_EQ(zvmg::recordSwitch(), 0);
    EXPECT_EQ(testutil::readFile(ini()),
              "[file_path_info]\nenable_oss_upload=0\nenable_record=0\ninterval_time=45\nlocal_save_day=7\n"
              "max_pic_files_size=100\nmax_video_files_size=200\n");
}

TEST_F(ConfigTest, LogConfigLinesAreRewrittenWhole) {
    // A 300-character line checks that long lines are copied whole, not split at a buffer size.
    std::string longLine = "log4cplus.appender.Other.Pattern=" + std::string(300, 'p');
    testutil::writeFile(dir_.file("logcfg.properties"),
                        "log4cplus.rootLogger=INFO, MediaFileLogger\r\n"
                        "log4cplus.appender.MediaFileLogger.File=C:\\old\\log\\ZvorMg.log\n" +
                            longLine +
                            "\n"
                            "log4cplus.appender.MediaFileLogger.FileX=other\n"
                            "log4cplus.appender.MediaFileLogger.Append=true\n"
                            "log4cplus.appender.MediaFileLogger.File D:\\space-separated.log\n"
                            "  log4cplus.appender.MediaFileLogger.File = D:\\other.log");
    // Matches are by prefix after leading spaces, so "FileX=", "File D:..." and the indented "File
    // = " line are all replaced. The unterminated last line gains a line feed, and the "\r\n" of
    // the first line is kept.
    zvmg::fixLogConfigPath();
    EXPECT_EQ(zvmg::g_appDirNoSlash, dir_.path());
    const std::string expectLine =
        "log4cplus.appender.MediaFileLogger.File=" + dir_.path() + "/log/ZvorMg.log\n";
    // Every line that begins with the key is replaced, whatever follows it; the others stay whole.
    EXPECT_EQ(testutil::readFile(dir_.file("logcfg.properties")),
              "log4cplus.rootLogger=INFO, MediaFileLogger\r\n" + expectLine + longLine + "\n" + expectLine +
                  "log4cplus.appender.MediaFileLogger.Append=true\n" + expectLine + expectLine);

    // A missing file stays missing.
    std::filesystem::remove(dir_.file("logcfg.properties"));
    // The rewrite does not create the file when it is absent.
    zvmg::fixLogConfigPath();
    EXPECT_FALSE(testutil::exists(dir_.file("logcfg.properties")));
}

// The writer alternates two 120-character values 20000 times. A torn read would show a mix of 'a'
// and 'b', or a cut value. An empty value is allowed because the reader may run before the first
// write.
TEST_F(ConfigTest, ProjectNumberReadersNeverSeeHalfAValue) {
    const std::string a(120, 'a'), b(120, 'b');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) zvmg::setProjectNo(i % 2 ? a : b);
        done = true;
    });
    // The reader loops until the writer is done, so every read overlaps the writes.
    while (!done) {
        std::string v = zvmg::projectNo();
        ASSERT_TRUE(v.empty() || v == a || v == b);
    }
    writer.join();
}

}  // namespace

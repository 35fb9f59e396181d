#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/ini.h"
#include "platform/paths.h"
#include "test_util.h"

namespace {

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::setProgramDir(dir_.path());
        zvmg::resetConfigForTest();
    }
    void TearDown() override { platform::setProgramDir(""); }
    std::string ini() const { return dir_.file("cfg.ini"); }
    testutil::TempDir dir_;
};

TEST_F(ConfigTest, MissingFileGivesEveryDefault) {
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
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
    EXPECT_EQ(zvmg::effectiveRecordInterval(), 60);
    EXPECT_EQ(zvmg::sendMgInfoIntervalTime(), -5);
    EXPECT_EQ(zvmg::effectiveSendMgInfoInterval(), 300);
    EXPECT_EQ(zvmg::mgAddrIp(), "192.0.2.10");
    EXPECT_EQ(zvmg::bucketName(), "bucket");
    EXPECT_EQ(zvmg::projectNo(), "P-1");
}

TEST_F(ConfigTest, OverlongTextIsIgnoredNotCut) {
    std::string longText(128, 'x');
    testutil::writeFile(ini(), "[oss_info]\noss_project_no=" + longText + "\n");
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    EXPECT_EQ(zvmg::projectNo(), "");
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    EXPECT_EQ(zvmg::writeOssProjectNo(longText), -1);
    EXPECT_EQ(zvmg::writeOssProjectNo(std::string(127, 'y')), 0);
}

TEST_F(ConfigTest, WriteOssConfigWritesTheKeysAndReplacesTheMemoryCopies) {
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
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

    ASSERT_EQ(zvmg::writeOssConfig("u", "k", "s", "", "", 5, std::string("app")), 0);
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_type"), "5");
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_app_id"), "app");
    EXPECT_EQ(platform::ini::getString(ini(), "oss_info", "oss_bucket_name", "missing"), "");

    // An absent value writes nothing; a line break in any value refuses the whole write.
    std::string before = testutil::readFile(ini());
    EXPECT_EQ(zvmg::writeOssConfig(std::nullopt, "k", "s", "b", "p", 1, std::nullopt), -1);
    EXPECT_EQ(zvmg::writeOssConfig("u", "k", "s\n[x]", "b", "p", 1, std::nullopt), -1);
    EXPECT_EQ(testutil::readFile(ini()), before);
    EXPECT_EQ(zvmg::projectNo(), "");

    struct stat st {};
    ASSERT_EQ(stat(ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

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

TEST_F(ConfigTest, UploadParamsSwitchRecordingAtOnce) {
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    ASSERT_EQ(zvmg::setOssUploadParam(0, 45, 7, 100, 200), 0);
    EXPECT_EQ(zvmg::recordSwitch(), 0);
    EXPECT_EQ(testutil::readFile(ini()),
              "[file_path_info]\nenable_oss_upload=0\nenable_record=0\ninterval_time=45\nlocal_save_day=7\n"
              "max_pic_files_size=100\nmax_video_files_size=200\n");
}

TEST_F(ConfigTest, LogConfigLinesAreRewrittenWhole) {
    std::string longLine = "log4cplus.appender.Other.Pattern=" + std::string(300, 'p');
    testutil::writeFile(dir_.file("logcfg.properties"),
                        "log4cplus.rootLogger=INFO, MediaFileLogger\r\n"
                        "log4cplus.appender.MediaFileLogger.File=C:\\old\\log\\ZvorMg.log\n" +
                            longLine +
                            "\n"
                            "log4cplus.appender.MediaFileLogger.FileX=keep\n"
                            "  log4cplus.appender.MediaFileLogger.File = D:\\other.log\n");
    zvmg::fixLogConfigPath();
    EXPECT_EQ(zvmg::g_appDirNoSlash, dir_.path());
    const std::string expectLine =
        "log4cplus.appender.MediaFileLogger.File=" + dir_.path() + "/log/ZvorMg.log\n";
    EXPECT_EQ(testutil::readFile(dir_.file("logcfg.properties")),
              "log4cplus.rootLogger=INFO, MediaFileLogger\r\n" + expectLine + longLine +
                  "\nlog4cplus.appender.MediaFileLogger.FileX=keep\n" + expectLine);

    // A missing file stays missing.
    std::filesystem::remove(dir_.file("logcfg.properties"));
    zvmg::fixLogConfigPath();
    EXPECT_FALSE(testutil::exists(dir_.file("logcfg.properties")));
}

TEST_F(ConfigTest, ProjectNumberReadersNeverSeeHalfAValue) {
    const std::string a(120, 'a'), b(120, 'b');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) zvmg::setProjectNo(i % 2 ? a : b);
        done = true;
    });
    while (!done) {
        std::string v = zvmg::projectNo();
        ASSERT_TRUE(v.empty() || v == a || v == b);
    }
    writer.join();
}

}  // namespace

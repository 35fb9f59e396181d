#include "core/log_setup.h"

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include <regex>
#include <sstream>

#include "platform/paths.h"
#include "test_util.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class LogSetupTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::setProgramDir(dir_.path()); }
    void TearDown() override {
        log4cplus::Logger::getInstance(zvmg::kLoggerName).removeAllAppenders();
        platform::setProgramDir("");
    }
    std::string logFile() const { return dir_.path() + "/log/ZvorMG.log"; }
    testutil::TempDir dir_;
};

TEST_F(LogSetupTest, LinesCarryTimeLevelCallSiteAndLogger) {
    ASSERT_EQ(zvmg::initLog(), 0);  // creates the missing log folder
    ZV_LOG_INFO("hello %d", 42);
    ZV_LOG_ERROR("bad %s", "thing");
    ZV_LOG_WARN("warned");
    auto got = lines(testutil::readFile(logFile()));
    ASSERT_EQ(got.size(), 3u);
    std::regex line(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} (INFO |ERROR|WARN ) \{log_setup_test\.cpp:\d+\} \[ZvorMG\]  (.*) $)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, line)) << got[0];
    EXPECT_EQ(m[1], "INFO ");
    EXPECT_EQ(m[2], "hello 42");
    ASSERT_TRUE(std::regex_match(got[1], m, line)) << got[1];
    EXPECT_EQ(m[1], "ERROR");
    EXPECT_EQ(m[2], "bad thing");
}

TEST_F(LogSetupTest, OverlongMessageIsCutInsideTheBuffer) {
    ASSERT_EQ(zvmg::initLog(), 0);
    std::string big(20000, 'z');
    ZV_LOG_INFO("%s", big.c_str());
    auto got = lines(testutil::readFile(logFile()));
    ASSERT_EQ(got.size(), 1u);
    auto start = got[0].find("  z");
    ASSERT_NE(start, std::string::npos);
    std::string msg = got[0].substr(start + 2, got[0].size() - start - 3);
    EXPECT_EQ(msg.size(), platform::log::kMessageCapacity - 1);
    EXPECT_EQ(msg.substr(msg.size() - 3), "...");
}

TEST_F(LogSetupTest, RollsAtTenMegabytesKeepingTenBackups) {
    ASSERT_EQ(zvmg::initLog(), 0);
    std::string chunk(10000, 'r');
    // About 12 files' worth: the eleventh backup must never appear.
    for (int i = 0; i < 12 * 1050; ++i) ZV_LOG_INFO("%s", chunk.c_str());
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(testutil::exists(logFile() + "." + std::to_string(i))) << i;
    EXPECT_FALSE(testutil::exists(logFile() + ".11"));
    EXPECT_LE(std::filesystem::file_size(logFile() + ".1"), 10485760u + 20000u);
}

}  // namespace

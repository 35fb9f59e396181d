/*
 * Checks the gateway's log setup end to end. Each test points the program directory at a fresh
 * temporary folder, calls initLog and writes through the ZV_LOG macros. It then reads
 * log/ZvorMG.log back to check the line layout, the cut of long messages, the escaping of control
 * bytes and the rolling of files. After every test the fixture strips the appenders from the named
 * logger and clears the program directory, so the next test's initLog attaches to its own folder.
 */
#include "core/log_setup.h"

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include <regex>
#include <sstream>

#include "platform/paths.h"
#include "test_util.h"

namespace {

// std::getline splits on '\n' only, so "a\nb\n" gives two entries: a trailing break adds no empty
// line, while a last line without a break still counts.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The message part of a written line whose message starts with `begin` (after the two blanks, before
// the closing blank); empty when there is none.
std::string messageOf(const std::string& line, const std::string& begin) {
    auto start = line.find("  " + begin);
    // For "X  hi " (6 chars), start is 1, so substr(3, 6 - 1 - 3) gives "hi": the two blanks are
    // skipped and the closing blank is dropped.
    return start == std::string::npos ? std::string() : line.substr(start + 2, line.size() - start - 3);
}

class LogSetupTest : public ::testing::Test {
  protected:
    // The log folder under the temporary directory does not exist yet, so the first test also
    // shows that initLog creates it.
    void SetUp() override { platform::setProgramDir(dir_.path()); }
    void TearDown() override {
        // The logger is the process-wide log4cplus instance for kLoggerName, so its appenders
        // outlive the fixture unless removed here.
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
    auto got = lines(testutil::readFile(logFile()));
    ASSERT_EQ(got.size(), 2u);
    // The pattern is date, time with milliseconds after a colon, then the level padded to five
    // characters, then {file:line}, then [ZvorMG], two blanks, the message and one trailing blank.
    // Group 1 is the level and group 2 the message.
    std::regex line(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} (INFO |ERROR) \{log_setup_test\.cpp:\d+\} \[ZvorMG\]  (.*) $)");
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
    // The 20000 bytes are far more than the message buffer holds.
    std::string big(20000, 'z');
    ZV_LOG_INFO("%s", big.c_str());
    auto got = lines(testutil::readFile(logFile()));
    ASSERT_EQ(got.size(), 1u);
    std::string msg = messageOf(got[0], "z");
    // The kept text is one shorter than kMessageCapacity, and its last three characters are the
    // "..." marker.
    EXPECT_EQ(msg.size(), platform::log::kMessageCapacity - 1);
    EXPECT_EQ(msg.substr(msg.size() - 3), "...");
}

// A received value holding line breaks or other control bytes stays inside its own line.
TEST_F(LogSetupTest, ControlCharactersAreEscapedSoNoLineCanBeForged) {
    ASSERT_EQ(zvmg::initLog(), 0);
    const std::string forged =
        "cam-1\n2024-01-01 00:00:00:000 ERROR {x.cpp:1} [ZvorMG]  forged\r\tend\x01\x1b[31m\x7f" +
        std::string("\xc3\xa9");
    ZV_LOG_INFO("deviceId %s", forged.c_str());
    ZV_LOG_ERROR("%s", "a\nb");
    auto got = lines(testutil::readFile(logFile()));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(
        got[0].find("  deviceId cam-1\\n2024-01-01 00:00:00:000 ERROR {x.cpp:1} [ZvorMG]  forged\\r\\tend"
                    "\\x01\\x1b[31m\\x7f\xc3\xa9 "),
        std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find("  a\\nb "), std::string::npos) << got[1];

    // Escaping never runs past the message capacity and cuts only between whole escapes.
    std::string many(platform::log::kMessageCapacity - 10, '\n');
    ZV_LOG_INFO("%s", many.c_str());
    got = lines(testutil::readFile(logFile()));
    ASSERT_EQ(got.size(), 3u);
    std::string msg = messageOf(got[2], "\\n");
    EXPECT_LE(msg.size(), platform::log::kMessageCapacity - 1);
    // The text ends in a whole "\n" escape before "...", never in a lone backslash.
    EXPECT_EQ(msg.substr(msg.size() - 5), "\\n...");
    EXPECT_EQ(platform::log::escapeControls("x\x02y", 100), "x\\x02y");
    // A limit of 7 fits one four-character escape plus "..." (7 characters). Both escapes plus the
    // marker would need 11.
    EXPECT_EQ(platform::log::escapeControls("\x02\x02", 7), "\\x02...");
}

TEST_F(LogSetupTest, RollsAtTenMegabytesKeepingTenBackups) {
    ASSERT_EQ(zvmg::initLog(), 0);
    std::string chunk(10000, 'r');
    // About 12 files' worth: the eleventh backup must never appear.
    for (int i = 0; i < 12 * 1050; ++i) ZV_LOG_INFO("%s", chunk.c_str());
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(testutil::exists(logFile() + "." + std::to_string(i))) << i;
    EXPECT_FALSE(testutil::exists(logFile() + ".11"));
    // The bound lets a backup pass the 10485760-byte limit by up to 20000 bytes, room for the last
    // lines written before a roll.
    EXPECT_LE(std::filesystem::file_size(logFile() + ".1"), 10485760u + 20000u);
}

}  // namespace

#include "platform/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <filesystem>
#include <regex>

#include "test_util.h"

// Outside the anonymous namespace, so the backtrace can name it. A write to a read-only page is a
// real fault that no sanitizer reports first.
[[gnu::noinline]] void crashHere() {
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

namespace {

TEST(CrashDump, NameFollowsTheLocalTime) {
    std::tm t{};
    t.tm_year = 2021 - 1900;
    t.tm_mon = 3;
    t.tm_mday = 2;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    EXPECT_EQ(platform::crashDumpName(t, 42), "21.04.02.09.05.07.042.dmp");
}

TEST(CrashDeathTest, WritesTheDumpAndStillDies) {
    // Forked child: it must write into this test's directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    testutil::TempDir dir;
    std::time_t before = std::time(nullptr);
    EXPECT_EXIT(
        {
            platform::installCrashHandler(dir.path());
            crashHere();
        },
        ::testing::KilledBySignal(SIGSEGV), "");

    std::vector<std::string> dumps;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        dumps.push_back(e.path().filename().string());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(std::regex_match(dumps[0], std::regex(R"(\d\d\.\d\d\.\d\d\.\d\d\.\d\d\.\d\d\.\d{3}\.dmp)")))
        << dumps[0];
    // The name is the local time of the crash (to the minute, allowing for a minute turning over).
    std::tm lt{};
    localtime_r(&before, &lt);
    EXPECT_EQ(dumps[0].substr(0, 9), platform::crashDumpName(lt, 0).substr(0, 9));

    std::string text = testutil::readFile(dir.file(dumps[0]));
    EXPECT_NE(text.find("signal 11"), std::string::npos);
    EXPECT_NE(text.find("fault address 0x"), std::string::npos);
    EXPECT_NE(text.find("backtrace:"), std::string::npos);
    EXPECT_NE(text.find("crashHere"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("memory map:"), std::string::npos);
}

}  // namespace

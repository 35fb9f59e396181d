#include "platform/crash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <thread>

#include <filesystem>
#include <regex>

#include "test_util.h"

// Outside the anonymous namespace, so the backtrace can name it. A write to a read-only page is a
// real fault that no sanitizer reports first.
[[gnu::noinline]] void crashHere() {
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

// Recurses until the thread's stack runs out (the limit is never reached); the frame keeps a buffer
// the compiler cannot drop.
[[gnu::noinline]] int overflowStack(long depth, long limit) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth >= limit) return frame[0];
    return overflowStack(depth + 1, limit) + frame[0];
}

namespace {

// The dumps in `dir`: exactly one expected, returned with its text.
std::string onlyDump(const std::string& dir) {
    std::vector<std::string> dumps;
    for (auto& e : std::filesystem::directory_iterator(dir)) dumps.push_back(e.path().filename().string());
    if (dumps.size() != 1) return "(" + std::to_string(dumps.size()) + " dumps)";
    return testutil::readFile(dir + "/" + dumps[0]);
}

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

struct FaultCase {
    const char* name;
    int signal;
    void (*crash)();
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class CrashFaults : public ::testing::TestWithParam<FaultCase> {};

// Each fault writes a complete dump (header, backtrace, memory map) and still ends the process with
// its own signal.
// The child is a fresh run of this program (a fork of a threaded test process may not start threads
// under ThreadSanitizer); it learns the parent's directory from the environment.
TEST_P(CrashFaults, WriteADump) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FaultCase& c = GetParam();
    constexpr const char* kDirVar = "ZVMG_CRASH_TEST_DIR";
    const char* inherited = std::getenv(kDirVar);
    std::optional<testutil::TempDir> own;  // only the parent makes (and removes) the directory
    if (!inherited) own.emplace();
    const std::string dir = inherited ? inherited : own->path();
    setenv(kDirVar, dir.c_str(), 1);
    EXPECT_EXIT(
        {
            platform::installCrashHandler(dir);
            c.crash();
        },
        ::testing::KilledBySignal(c.signal), "");
    unsetenv(kDirVar);
    std::string text = onlyDump(dir);
    EXPECT_NE(text.find("signal " + std::to_string(c.signal) + "\n"), std::string::npos)
        << text.substr(0, 300);
    EXPECT_NE(text.find("backtrace:"), std::string::npos);
    auto map = text.find("memory map:\n");
    ASSERT_NE(map, std::string::npos);
    EXPECT_NE(text.find("[stack]", map), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashFaults,
    ::testing::Values(
        FaultCase{"breakpoint_trap", SIGTRAP, [] { raise(SIGTRAP); }},
        // A thread's own alternate stack lets the handler run after that thread's stack is used up.
        FaultCase{"thread_stack_overflow", SIGSEGV,
                  [] {
                      std::thread t([] {
                          platform::installThreadAltStack();
                          overflowStack(0, std::numeric_limits<long>::max());
                      });
                      t.join();
                  }},
        // Every descriptor in use: the dump still gets written through the descriptors kept at install.
        FaultCase{"no_free_descriptor", SIGSEGV,
                  [] {
                      rlimit lim{64, 64};
                      setrlimit(RLIMIT_NOFILE, &lim);
                      while (open("/dev/null", O_RDONLY) >= 0) {
                      }
                      if (errno == EMFILE) crashHere();
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Threads that were given their alternate stack free it when they end; a second call keeps the first.
TEST(CrashAltStack, EachThreadGetsItsOwn) {
    std::thread t([] {
        platform::installThreadAltStack();
        stack_t first{};
        ASSERT_EQ(sigaltstack(nullptr, &first), 0);
        EXPECT_FALSE(first.ss_flags & SS_DISABLE);
        EXPECT_GE(first.ss_size, 32u * 1024);
        platform::installThreadAltStack();
        stack_t second{};
        ASSERT_EQ(sigaltstack(nullptr, &second), 0);
        EXPECT_EQ(first.ss_sp, second.ss_sp);
    });
    t.join();
}

}  // namespace

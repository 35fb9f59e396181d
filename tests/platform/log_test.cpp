// The end of logging when a program returns, and the properties-file rewrite the log set-ups share.

#include "platform/log.h"

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/initializer.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "test_util.h"

namespace {

std::string rolledLines(const std::string& dir) {
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("day.", 0) == 0) text += testutil::readFile(e.path().string());
    return text;
}

// A time-based appender rolls its file over when it closes. Closed at exit by the library's own clean-up,
// that ran after the thread's logging data were gone and ended the program with SIGSEGV; shut down before
// the return, the program ends with 0, also while threads it never waited for go on logging.
TEST(LogShutdown, ATimeBasedAppenderClosesBeforeTheExitWhileOtherThreadsLog) {
    // A fork would leave the library's worker threads behind; the re-run child of a thread-safe death test
    // takes the folder from its parent's environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* given = std::getenv("ZVMG_SHUTDOWN_TEST_DIR");
    std::optional<testutil::TempDir> own;
    if (!given) own.emplace();
    const std::string dir = given ? given : own->path();
    setenv("ZVMG_SHUTDOWN_TEST_DIR", dir.c_str(), 1);
    EXPECT_EXIT(
        {
            log4cplus::initialize();
            platform::log::setLoggerName("ShutdownTest");
            const std::string a = "log4cplus.appender.Day";
            std::istringstream in(
                "log4cplus.logger.ShutdownTest=INFO, Day\n" + a +
                "=log4cplus::TimeBasedRollingFileAppender\n" + a + ".File=" + dir + "/now.log" + "\n" + a +
                ".FilenamePattern=" + dir + "/day.%d{yyyy-MM-dd}.log" + "\n" + a +
                ".layout=log4cplus::PatternLayout\n" + a + ".layout.ConversionPattern=%m%n\n");
            log4cplus::helpers::Properties props(in);
            log4cplus::PropertyConfigurator(props).configure();
            ZV_LOG_INFO("before the shutdown");
            static std::atomic<bool> go{true};
            for (int i = 0; i < 4; ++i)
                std::thread([] {
                    while (go.load()) ZV_LOG_INFO("aside");
                }).detach();
            platform::log::shutdown();
            ZV_LOG_INFO("after the shutdown");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("ZVMG_SHUTDOWN_TEST_DIR");
    const std::string rolled = rolledLines(dir);
    EXPECT_EQ(rolled.rfind("before the shutdown\n", 0), 0u) << rolled;
    EXPECT_EQ(rolled.find("after the shutdown"), std::string::npos) << rolled;
}

// The upload service's rule (the key as log4cplus reads it) and the gateway's (every line that begins
// with the key); the file keeps its mode either way.
TEST(PropertyLines, ExactKeyOrEveryLineThatBeginsWithIt) {
    const std::string k = "log4cplus.appender.A.File";
    const std::string lines[] = {
        k + "=old", "  " + k + " = old",        k + ":old", k + "\told",
        k,          k + "namePattern=p.%d.log", k + ".x=1", "log4cplus.appender.A.MaxFileSize=1"};
    struct Case {
        platform::KeyMatch match;
        int replaced;  // how many of the lines above, from the first
    } cases[] = {{platform::KeyMatch::Exact, 5}, {platform::KeyMatch::Prefix, 7}};
    for (const Case& c : cases) {
        testutil::TempDir dir;
        const std::string path = dir.file("log.properties");
        std::string text, expect;
        for (int i = 0; i < 8; ++i) {
            text += lines[i] + "\n";
            expect += (i < c.replaced ? k + "=new" : lines[i]) + "\n";
        }
        testutil::writeFile(path, text, 0664);
        const platform::PropertyLines r = platform::setPropertyLines(path, k, "new", c.match);
        EXPECT_EQ(r.read, platform::FileRead::Read);
        EXPECT_EQ(r.writeError, 0);
        EXPECT_EQ(r.text, expect) << c.replaced;
        EXPECT_EQ(testutil::readFile(path), expect) << c.replaced;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0664u) << c.replaced;
    }
}

}  // namespace

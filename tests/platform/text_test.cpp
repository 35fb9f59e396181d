/*
 * Tests for the platform helpers: UTF-8 and wide-string conversion, including null, empty and
 * broken input; the form and freshness of generated UUIDs; the program directory and its override;
 * checks on single path components; choice of a local IPv4 source address; and waking a StopSignal
 * wait. The program-directory test changes global state and restores it before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

#include "platform/net.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/time.h"

namespace {

TEST(Text, Utf8RoundTripsAndEmptyInput) {
    // The cast picks the char pointer overload for a null argument.
    EXPECT_EQ(platform::ansiToWide(static_cast<const char*>(nullptr)), L"");
    EXPECT_EQ(platform::ansiToWide(""), L"");
    EXPECT_EQ(platform::wideToAnsi(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_EQ(platform::wideToAnsi(L""), "");
    const std::string samples[] = {"plain", "注册服务成功", "€ and \xF0\x9F\x98\x80"};
    for (const auto& s : samples) EXPECT_EQ(platform::wideToAnsi(platform::ansiToWide(s)), s);
    EXPECT_EQ(platform::ansiToWide("\xE6\xB3\xA8"), L"\u6CE8");
    // Broken sequences become U+FFFD, one per bad byte, and never read past the end.
    EXPECT_EQ(platform::ansiToWide("a\xE6\xB3"), L"a\uFFFD\uFFFD");
    EXPECT_EQ(platform::ansiToWide("\xC0\xAF"), L"\uFFFD\uFFFD");  // overlong "/"
}

TEST(Text, UuidsAreLowerCaseAndFresh) {
    // The third group must start with 4 and the fourth with 8, 9, a or b, the version 4 random
    // UUID layout; a set of 100 must also hold 100 distinct ids.
    std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = platform::newUuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Paths, ProgramDirectoryWithAndWithoutSlash) {
    std::string dir = platform::programDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(platform::programDirNoSlash() + "/", dir);
    // The override gains a trailing slash and an empty string returns to the original directory,
    // so later tests see it unchanged.
    platform::setProgramDir("/tmp/somewhere");
    EXPECT_EQ(platform::programDir(), "/tmp/somewhere/");
    EXPECT_EQ(platform::programDirNoSlash(), "/tmp/somewhere");
    platform::setProgramDir("");
    EXPECT_EQ(platform::programDir(), dir);
}

TEST(Paths, SinglePathComponents) {
    // "..." passes while "." and ".." fail; the bad string with an embedded NUL needs its explicit
    // length, or it would end at "a".
    for (const char* good : {"abc", "2024-01-01", "a.b", "..."})
        EXPECT_TRUE(platform::isSinglePathComponent(good));
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("a\\b"), std::string("a\0b", 3)})
        EXPECT_FALSE(platform::isSinglePathComponent(bad)) << bad;
    EXPECT_EQ(platform::normalizeSlashes("a\\b\\c"), "a/b/c");
}

TEST(Net, SourceAddressTowardLoopbackPeer) {
    EXPECT_EQ(platform::localIpv4Toward("127.0.0.1"), "127.0.0.1");
    // An unparsable peer falls back to firstLocalIpv4, which must not be loopback, so the host
    // needs a non-loopback IPv4 address.
    EXPECT_EQ(platform::localIpv4Toward("not an address"), platform::firstLocalIpv4());
    EXPECT_NE(platform::firstLocalIpv4(), "127.0.0.1");
}

TEST(Time, StopSignalWakesAWaiterAtOnce) {
    platform::StopSignal s;
    // waitFor returns false on timeout and true once stopped; a 30 s wait must end within 5 s of
    // stop on another thread.
    EXPECT_FALSE(s.waitFor(std::chrono::milliseconds(1)));
    std::thread t([&] { s.stop(); });
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.waitFor(std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    t.join();
    EXPECT_TRUE(s.stopped());
    s.reset();
    EXPECT_FALSE(s.stopped());

    // notify wakes a predicate wait without stopping.
    std::atomic<bool> work{false};
    std::thread n([&] {
        work = true;
        s.notify();
    });
    // The predicate wait returns when notify finds work set, but reports false because nothing
    // called stop.
    EXPECT_FALSE(s.waitFor(std::chrono::seconds(30), [&] { return work.load(); }));
    n.join();
}

TEST(Time, SelectSleepWaitsAtLeastTheTime) {
    auto begin = std::chrono::steady_clock::now();
    // The test expects at least 50 ms from the arguments (0, 50).
    platform::selectSleep(0, 50);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50));
    EXPECT_GT(platform::getCurrentThreadId(), 0);
}

}  // namespace

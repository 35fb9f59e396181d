// The name look-up aside: numeric hosts at once, every address of a name in the resolver's order without
// duplicates, failures with their reason, waits that a silent name server cannot hold past their
// deadline or a cancel, and no thread to run it (the task limit) as a failure at once. The cases that
// need a hosts file, a name server or a user of their own run in a child in namespaces of its own.

#include "platform/name_lookup.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fixtures/name_service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(NameLookup, NumericHostsAnswerAtOnceOthersAreLookedUp) {
    for (const char* host : {"127.0.0.1", "10.1.2.3", "::1", "fe80::1", "2001:db8::7"}) {
        EXPECT_TRUE(platform::isNumericAddress(host)) << host;
        platform::NameLookup lookup(host, SOCK_STREAM);
        EXPECT_TRUE(lookup.ended()) << host;
        std::string why = "unset";
        EXPECT_EQ(lookup.addresses(&why), std::vector<std::string>{host});
        EXPECT_EQ(why, "");
    }
    for (const char* host : {"localhost", "1.2.3", "[::1]", "127.0.0.1:80", ""})
        EXPECT_FALSE(platform::isNumericAddress(host)) << host;
}

// The host's own hosts file names localhost; a waiter and a canceller on other threads at once.
TEST(NameLookup, LocalhostFromTheHostsFile) {
    platform::NameLookup lookup("localhost", SOCK_STREAM);
    std::thread canceller([&] {
        lookup.wait(Clock::now() + 10s);
        lookup.cancel();
    });
    ASSERT_TRUE(lookup.wait(Clock::now() + 10s));
    canceller.join();
    EXPECT_TRUE(lookup.ended());
    std::string why;
    const auto addresses = lookup.addresses(&why);
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end()) << why;
}

// What getaddrinfo itself gives for `host`, duplicates dropped.
std::vector<std::string> resolverOrder(const char* host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return out;
    for (addrinfo* a = res; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
            std::find(out.begin(), out.end(), text) == out.end())
            out.emplace_back(text);
    }
    freeaddrinfo(res);
    return out;
}

// Exit codes: 0 shown; kChildSkipped no namespaces; others name the failed step.
int namesChild() {
    if (!fixtures::ownNetworkAndMounts()) return fixtures::kChildSkipped;
    if (!fixtures::overlayFile("/etc/hosts",
                               "127.0.0.1 both.zvmg-test\n::1 both.zvmg-test\n"
                               "127.0.0.1 both.zvmg-test\n"))
        return fixtures::kChildSkipped;
    // Nothing listens on the name server's port: a name the hosts file lacks fails quickly.
    if (!fixtures::overlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"))
        return fixtures::kChildSkipped;

    platform::NameLookup both("both.zvmg-test", SOCK_STREAM);
    if (!both.wait(Clock::now() + 10s)) return 3;
    std::string why;
    const auto addresses = both.addresses(&why);
    if (addresses.size() != 2 || addresses != resolverOrder("both.zvmg-test") || !why.empty()) return 4;

    platform::NameLookup missing("missing.zvmg-test", SOCK_STREAM);
    if (!missing.wait(Clock::now() + 20s)) return 5;
    if (!missing.addresses(&why).empty() || why.rfind("name look-up failed: ", 0) != 0) return 6;

    // A cache keeps a good answer for its time and looks again after it; a failure is never kept.
    platform::NameCache keeps(1h), forgets(0s);
    for (platform::NameCache* cache : {&keeps, &forgets}) {
        auto first = cache->lookup("both.zvmg-test", SOCK_STREAM);
        if (!first.wait(Clock::now() + 10s) || first.addresses(nullptr).size() != 2) return 7;
    }
    auto gone = keeps.lookup("missing.zvmg-test", SOCK_STREAM);
    if (!gone.wait(Clock::now() + 20s) || !gone.addresses(nullptr).empty()) return 8;
    // /etc/hosts is this namespace's private copy now: rewritten in place.
    {
        std::ofstream hosts("/etc/hosts", std::ios::trunc);
        hosts << "127.0.0.2 both.zvmg-test\n127.0.0.3 missing.zvmg-test\n";
        if (!hosts.flush()) return 9;
    }
    auto kept = keeps.lookup("both.zvmg-test", SOCK_STREAM);
    auto fresh = forgets.lookup("both.zvmg-test", SOCK_STREAM);
    auto again = keeps.lookup("missing.zvmg-test", SOCK_STREAM);
    if (!kept.wait(Clock::now() + 10s) || !fresh.wait(Clock::now() + 10s) || !again.wait(Clock::now() + 10s))
        return 10;
    if (kept.addresses(nullptr).size() != 2 ||
        fresh.addresses(nullptr) != std::vector<std::string>{"127.0.0.2"} ||
        again.addresses(nullptr) != std::vector<std::string>{"127.0.0.3"})
        return 11;
    // A caller for whom the kept answer failed asks for one newer than that: made afresh, and kept then.
    auto newer = keeps.lookup("both.zvmg-test", SOCK_STREAM, Clock::now());
    if (!newer.wait(Clock::now() + 10s) || newer.addresses(nullptr) != std::vector<std::string>{"127.0.0.2"})
        return 12;
    auto keptNewer = keeps.lookup("both.zvmg-test", SOCK_STREAM);
    if (!keptNewer.ended() || keptNewer.addresses(nullptr) != std::vector<std::string>{"127.0.0.2"})
        return 13;
    return 0;
}

std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        n += e.is_directory() ? 1 : 0;
    return n;
}

int silentChild() {
    if (!fixtures::ownNetworkAndMounts() || !fixtures::overlayFile("/etc/hosts", "127.0.0.1 localhost\n"))
        return fixtures::kChildSkipped;
    fixtures::SilentNameServer dns;
    if (!dns.ok()) return fixtures::kChildSkipped;

    platform::NameLookup lookup("hangs.zvmg-test", SOCK_STREAM);
    // The deadline ends the wait; the look-up goes on.
    auto start = Clock::now();
    if (lookup.wait(start + 300ms) || Clock::now() - start < 250ms || lookup.ended()) return 3;
    if (!dns.asked(5s)) return 4;
    std::string why;
    if (!lookup.addresses(&why).empty() || why != "name look-up not ended") return 5;
    // A cancel from another thread ends a long wait at once, and every wait after it.
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        lookup.cancel();
    });
    start = Clock::now();
    const bool ended = lookup.wait(start + 60s);
    canceller.join();
    if (ended || Clock::now() - start > 10s) return 6;
    start = Clock::now();
    if (lookup.wait(start + 60s) || Clock::now() - start > 1s) return 7;
    // Dropped while it runs: its thread keeps what it needs, and writes its result after the handle is
    // gone (a use after free there shows under AddressSanitizer). The thread is seen to end.
    const std::size_t before = threadCount();
    { platform::NameLookup abandoned("hangs-too.zvmg-test", SOCK_STREAM); }
    if (threadCount() != before + 1) return 12;
    if (!dns.answerNoSuchName("hangs-too.zvmg-test", 20s, [&] { return threadCount() == before; })) return 13;

    // Waiters of one name share its one look-up under way; each one's cancel is its own.
    platform::NameCache cache;
    auto first = cache.lookup("shared.zvmg-test", SOCK_STREAM);
    const std::size_t threads = threadCount();
    auto second = cache.lookup("shared.zvmg-test", SOCK_STREAM);
    // One under way is shared also by a caller asking for a newer answer.
    auto third = cache.lookup("shared.zvmg-test", SOCK_STREAM, Clock::now());
    if (threadCount() != threads || first.ended() || third.ended()) return 8;
    first.cancel();
    if (first.wait(Clock::now() + 60s)) return 9;
    start = Clock::now();
    if (second.wait(start + 300ms) || Clock::now() - start < 250ms) return 10;
    const auto other = cache.lookup("other.zvmg-test", SOCK_STREAM);
    if (threadCount() != threads + 1 || other.ended()) return 11;
    return 0;
}

int threadLimitChild() {
    if (!fixtures::ownNetworkAndMounts() ||
        !fixtures::overlayFile("/etc/hosts", "127.0.0.1 limit.zvmg-test\n"))
        return fixtures::kChildSkipped;
    if (!fixtures::becomeUnprivilegedUser() || !fixtures::limitTasks(1)) return fixtures::kChildSkipped;
    platform::NameLookup refused("limit.zvmg-test", SOCK_STREAM);
    if (!refused.ended()) return 3;
    std::string why;
    if (!refused.addresses(&why).empty() || why.find("no thread for the name look-up") != 0) return 4;
    // A numeric host needs no thread.
    if (!platform::NameLookup("127.0.0.1", SOCK_STREAM).ended()) return 5;
    // Threads again: the next look-up runs.
    if (!fixtures::limitTasks(64)) return 6;
    platform::NameLookup later("limit.zvmg-test", SOCK_STREAM);
    if (!later.wait(Clock::now() + 10s) || later.addresses(&why) != std::vector<std::string>{"127.0.0.1"})
        return 7;
    return 0;
}

TEST(NameLookup, InNamespacesOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from threads";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    struct Case {
        const char* name;
        int (*child)();
    };
    for (const Case c : {Case{"names", namesChild}, Case{"silent name server", silentChild},
                         Case{"thread limit", threadLimitChild}}) {
        const int rc = fixtures::inChild(c.child);
        if (rc == fixtures::kChildSkipped) GTEST_SKIP() << c.name << ": no namespaces here";
        EXPECT_EQ(rc, 0) << c.name;
    }
}

}  // namespace

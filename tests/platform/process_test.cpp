#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/paths.h"
#include "test_util.h"

namespace {

// A copy of sleep under a name of our choosing, so a scan by image name or path finds only it.
std::string makeDecoy(const testutil::TempDir& dir, const std::string& name) {
    std::string path = dir.file(name);
    std::filesystem::copy_file("/bin/sleep", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// What /proc says the process runs, as it says it.
std::string exeLink(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

bool gone(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) < 0 || kill(pid, 0) != 0;
}

TEST(Process, SpawnCapturesOutputAndExitCodes) {
    std::string out;
    EXPECT_EQ(platform::runAndWait({"sh", "-c", "printf 'a b'; exit 3"}, &out), 3);
    EXPECT_EQ(out, "a b");
    // Arguments are passed as they are: no shell sees them.
    out.clear();
    EXPECT_EQ(platform::runAndWait({"printf", "%s", "$(id); rm -rf /"}, &out), 0);
    EXPECT_EQ(out, "$(id); rm -rf /");
    EXPECT_EQ(platform::runAndWait({"/nonexistent/program"}), -1);
}

TEST(Process, ChildrenInheritNoDescriptorsAboveStderr) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // deliberately without O_CLOEXEC
    std::string out;
    EXPECT_EQ(platform::runAndWait({"sh", "-c", "ls /proc/self/fd"}, &out), 0);
    close(fds[0]);
    close(fds[1]);
    // 0, 1, 2 and the descriptor ls opened to read the directory.
    std::istringstream ss(out);
    int count = 0;
    for (std::string l; std::getline(ss, l);) ++count;
    EXPECT_LE(count, 4) << out;
}

// The one descriptor handed over arrives as 3, the same open file; nothing else of ours goes along.
TEST(Process, PassesOneDescriptorAsThree) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    int other[2];
    ASSERT_EQ(pipe(other), 0);  // without O_CLOEXEC: still not inherited
    platform::SpawnOptions o;
    o.passFd = fds[1];
    o.captureStdout = true;
    platform::Child child = platform::spawn({"sh", "-c", "echo handed >&3; ls /proc/self/fd"}, o);
    ASSERT_GT(child.pid, 0);
    close(fds[1]);
    std::string out;
    EXPECT_EQ(platform::waitChild(child, &out), 0);
    char got[16] = {0};
    EXPECT_EQ(read(fds[0], got, sizeof got - 1), 7);
    EXPECT_STREQ(got, "handed\n");
    std::istringstream ss(out);
    int count = 0;
    for (std::string l; std::getline(ss, l);) ++count;
    EXPECT_LE(count, 5) << out;  // 0 to 3 and ls's own
    for (int fd : {fds[0], other[0], other[1]}) close(fd);
}

TEST(Process, SpawnsInAFolderAndANewSessionWithoutNamedVariables) {
    testutil::TempDir dir;
    setenv("ZVMG_DROPPED", "x", 1);
    setenv("ZVMG_KEPT", "y", 1);
    platform::Child c = platform::spawn(
        {"sh", "-c",
         "pwd; echo $$; cut -d' ' -f6 /proc/$$/stat; echo ${ZVMG_DROPPED-unset} ${ZVMG_KEPT-unset}"},
        {.captureStdout = true, .workingDir = dir.path(), .newSession = true, .dropEnv = {"ZVMG_DROPPED"}});
    std::string out;
    EXPECT_EQ(platform::waitChild(c, &out), 0);
    std::istringstream in(out);
    std::string cwd, pid, session, vars;
    std::getline(in, cwd);
    std::getline(in, pid);
    std::getline(in, session);
    std::getline(in, vars);
    EXPECT_EQ(cwd, dir.path());
    EXPECT_EQ(session, pid);  // it leads its own session
    EXPECT_EQ(vars, "unset y");
    unsetenv("ZVMG_DROPPED");
    unsetenv("ZVMG_KEPT");

    platform::Child missing = platform::spawn({dir.file("none")}, {.logFailure = false});
    EXPECT_EQ(missing.pid, -1);
    EXPECT_EQ(missing.error, ENOENT);
}

TEST(Process, FindsAndEndsByExactNameAndPath) {
    testutil::TempDir dir;
    std::string decoy = makeDecoy(dir, "ZvmgDecoyProc");
    platform::Child a = platform::spawn({decoy, "60"});
    platform::Child b = platform::spawn({decoy, "60"});
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);
    ASSERT_TRUE(
        testutil::waitFor([&] { return platform::findProcessesByName("ZvmgDecoyProc").size() == 2; }));

    std::vector<pid_t> found;
    EXPECT_EQ(platform::scanProcessesByName("ZvmgDecoyProc", found), 0);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(platform::scanProcessesByName("", found), -1);
    EXPECT_TRUE(platform::findProcessesByName("zvmgdecoyproc").empty());           // case-sensitive
    EXPECT_TRUE(platform::findProcessesByName("ZvmgDecoy").empty());               // whole name only
    auto byPath = platform::findProcessesByPath(dir.path() + "/./ZvmgDecoyProc");  // canonical comparison
    EXPECT_EQ(byPath.size(), 2u);
    EXPECT_TRUE(platform::findProcessesByPath(dir.path()).empty());  // no "contains" match

    EXPECT_EQ(platform::killProcessByPath(decoy), 0);
    EXPECT_EQ(platform::findProcessesByName("ZvmgDecoyProc").size(), 1u);
    EXPECT_EQ(platform::killProcessByName("ZvmgDecoyProc"), 0);
    EXPECT_TRUE(gone(a.pid));
    EXPECT_TRUE(gone(b.pid));
    EXPECT_TRUE(platform::findProcessesByName("ZvmgDecoyProc").empty());
    EXPECT_EQ(platform::killProcessByPath(decoy), -1);
}

// By file: a process counts when it runs the very file, under whatever path or link it was started;
// a copy of the same name elsewhere does not.
TEST(Process, FindsAndEndsByTheFileItRuns) {
    testutil::TempDir dir;
    std::string real = makeDecoy(dir, "ZvmgFileProc");
    std::filesystem::create_directories(dir.file("other"));
    std::string copy = makeDecoy(dir, "other/ZvmgFileProc");
    std::filesystem::create_symlink(real, dir.file("link"));
    platform::Child byLink = platform::spawn({dir.file("link"), "60"});
    platform::Child direct = platform::spawn({real, "60"});
    platform::Child other = platform::spawn({copy, "60"});
    ASSERT_TRUE(byLink.pid > 0 && direct.pid > 0 && other.pid > 0);
    ASSERT_TRUE(testutil::waitFor([&] { return platform::findProcessesByName("ZvmgFileProc").size() == 3; }));

    std::vector<pid_t> found;
    for (const std::string& path : {real, dir.file("link"), dir.path() + "/./ZvmgFileProc"}) {
        EXPECT_EQ(platform::scanProcessesByFile(path, found), 0) << path;
        std::sort(found.begin(), found.end());
        std::vector<pid_t> want{byLink.pid, direct.pid};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(found, want) << path;
    }
    EXPECT_EQ(platform::scanProcessesByFile(dir.file("missing"), found), 0);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(platform::scanProcessesByFile("", found), -1);

    EXPECT_EQ(platform::killProcessesByFile(dir.file("link")), 2);
    EXPECT_TRUE(gone(byLink.pid));
    EXPECT_TRUE(gone(direct.pid));
    EXPECT_FALSE(gone(other.pid));
    EXPECT_EQ(platform::scanProcessesByFile(copy, found), 0);
    EXPECT_EQ(found, std::vector<pid_t>{other.pid});
    EXPECT_TRUE(platform::terminateProcess(other.pid));
    platform::waitChild(byLink);
    platform::waitChild(direct);
}

// An upgrade renames a new file over the program: the copies still running the old file count by that
// path (and end by it) until they end; a file that is really named "... (deleted)" does not.
TEST(Process, ByFileCountsCopiesOfAFileReplacedAtThePath) {
    testutil::TempDir dir;
    const std::string path = makeDecoy(dir, "ZvmgUpgradeProc");
    const std::string named = makeDecoy(dir, "ZvmgUpgradeProc (deleted)");
    platform::Child old = platform::spawn({path, "60"});
    platform::Child decoy = platform::spawn({named, "60"});
    ASSERT_TRUE(old.pid > 0 && decoy.pid > 0);
    ASSERT_TRUE(testutil::waitFor([&] { return exeLink(old.pid) == path && exeLink(decoy.pid) == named; }));

    makeDecoy(dir, "ZvmgUpgradeProc.part");
    std::filesystem::rename(dir.file("ZvmgUpgradeProc.part"), path);
    platform::Child fresh = platform::spawn({path, "60"});
    ASSERT_GT(fresh.pid, 0);
    ASSERT_TRUE(testutil::waitFor([&] { return exeLink(fresh.pid) == path; }));
    ASSERT_EQ(exeLink(old.pid), path + " (deleted)");

    std::vector<pid_t> found;
    for (const std::string& p : {path, dir.path() + "/./ZvmgUpgradeProc"}) {
        EXPECT_EQ(platform::scanProcessesByFile(p, found), 0) << p;
        std::sort(found.begin(), found.end());
        std::vector<pid_t> want{old.pid, fresh.pid};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(found, want) << p;
    }
    EXPECT_EQ(platform::scanProcessesByFile(named, found), 0);
    EXPECT_EQ(found, std::vector<pid_t>{decoy.pid});

    EXPECT_EQ(platform::killProcessesByFile(path), 2);
    EXPECT_TRUE(gone(old.pid));
    EXPECT_TRUE(gone(fresh.pid));
    EXPECT_FALSE(gone(decoy.pid));
    EXPECT_TRUE(platform::terminateProcess(decoy.pid));
    for (platform::Child* c : {&old, &fresh}) {
        if (!gone(c->pid)) kill(c->pid, SIGKILL);  // when the kill above failed: no wait of a minute
        platform::waitChild(*c);
    }
}

// Another user's copy of the very file is not ours: no search finds it and nothing ends it.
TEST(Process, SearchesSeeOnlyProcessesOfOurOwnUser) {
    if (geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    testutil::TempDir dir;
    const std::string path = makeDecoy(dir, "ZvmgOtherUserProc");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    std::filesystem::permissions(path,
                                 std::filesystem::perms::others_exec | std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    platform::Child other =
        platform::spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", path, "60"});
    platform::Child mine = platform::spawn({path, "60"});
    ASSERT_TRUE(other.pid > 0 && mine.pid > 0);
    ASSERT_TRUE(testutil::waitFor([&] {
        return platform::processExePath(other.pid) == path && platform::processExePath(mine.pid) == path;
    })) << "the other user's copy did not start";
    ASSERT_NE(
        testutil::readFile("/proc/" + std::to_string(other.pid) + "/status").find("\nUid:\t65534\t65534"),
        std::string::npos);

    std::vector<pid_t> found;
    EXPECT_EQ(platform::scanProcessesByFile(path, found), 0);
    EXPECT_EQ(found, std::vector<pid_t>{mine.pid});
    EXPECT_EQ(platform::scanProcessesByName("ZvmgOtherUserProc", found), 0);
    EXPECT_EQ(found, std::vector<pid_t>{mine.pid});
    EXPECT_EQ(platform::findProcessesByPath(path), std::vector<pid_t>{mine.pid});

    EXPECT_EQ(platform::killProcessesByFile(path), 1);
    EXPECT_TRUE(gone(mine.pid));
    EXPECT_EQ(platform::killProcessByPath(path), -1);
    EXPECT_EQ(platform::killProcessByName("ZvmgOtherUserProc"), 0);
    EXPECT_FALSE(gone(other.pid));
    EXPECT_TRUE(platform::terminateProcess(other.pid));
    if (!gone(mine.pid)) kill(mine.pid, SIGKILL);  // when the kill above failed: no wait of a minute
    platform::waitChild(mine);
}

TEST(Process, NeverMatchesItself) {
    std::string self = platform::executablePath();
    auto slash = self.rfind('/');
    auto byPath = platform::findProcessesByPath(self);
    EXPECT_EQ(std::count(byPath.begin(), byPath.end(), getpid()), 0);
    auto byName = platform::findProcessesByName(self.substr(slash + 1));
    EXPECT_EQ(std::count(byName.begin(), byName.end(), getpid()), 0);
    EXPECT_FALSE(platform::terminateProcess(getpid()));
}

TEST(Process, ZombiesDoNotCount) {
    testutil::TempDir dir;
    std::string decoy = makeDecoy(dir, "ZvmgZombieProc");
    platform::Child c = platform::spawn({decoy, "0"});
    ASSERT_GT(c.pid, 0);
    // Not reaped yet: it stays a zombie, which no scan may report.
    ASSERT_TRUE(testutil::waitFor([&] { return platform::findProcessesByName("ZvmgZombieProc").empty(); }));
    EXPECT_EQ(platform::waitChild(c), 0);
}

TEST(Process, TerminateEscalatesToKill) {
    // A child that ignores SIGTERM is killed after the grace time and reaped.
    platform::Child c = platform::spawn({"sh", "-c", "trap '' TERM; exec sleep 60"});
    ASSERT_GT(c.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(platform::terminateProcess(c.pid, std::chrono::milliseconds(200)));
    EXPECT_TRUE(gone(c.pid));
}

// A bounded run reports how the program ended, or kills and reaps it at its deadline or on stop.
TEST(Process, BoundedRunEndsAtItsDeadlineOrOnStop) {
    using std::chrono::milliseconds;
    auto r = platform::runBounded({"sh", "-c", "exit 3"}, milliseconds(5000));
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.timedOut || r.stopped);
    r = platform::runBounded({"/nonexistent/program"}, milliseconds(5000));
    EXPECT_EQ(r.error, ENOENT);
    EXPECT_EQ(r.exitCode, -1);

    struct Case {
        const char* name;
        milliseconds timeout;
        bool stop;
    };
    for (Case c : {Case{"deadline", milliseconds(300), false}, Case{"stop", milliseconds(60000), true}}) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        std::string out;
        const auto before = std::chrono::steady_clock::now();
        // It waits on a program of its own, as a systemctl waiting on its password agent.
        r = platform::runBounded(
            {"sh", "-c", "sleep 60 & echo $!; wait"}, c.timeout, [&] { return c.stop && ++asked == 20; },
            &out);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
        EXPECT_EQ(r.timedOut, !c.stop);
        EXPECT_EQ(r.stopped, c.stop);
        EXPECT_EQ(r.exitCode, -1);
        // Killed and reaped: no child of ours is left, nor what it started.
        int status;
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
        const pid_t started = static_cast<pid_t>(std::atol(out.c_str()));
        ASSERT_GT(started, 0) << out;
        EXPECT_TRUE(testutil::waitFor([&] {
            const std::string stat = testutil::readFile("/proc/" + std::to_string(started) + "/stat");
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        })) << "pid "
            << started;
        kill(started, SIGKILL);
    }
}

// What a bounded run prints is read while it runs, capped; a program it leaves behind holding the output open
// does not hold the caller, nor does one printing more than a pipe holds.
TEST(Process, BoundedRunReadsItsOutputWithoutWaitingOnIt) {
    using std::chrono::milliseconds;
    std::string out;
    const auto before = std::chrono::steady_clock::now();
    auto r = platform::runBounded({"sh", "-c", "echo activating; sleep 30 2>/dev/null & echo $!; exit 3"},
                                  milliseconds(5000), {}, &out);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(r.exitCode, 3);
    ASSERT_EQ(out.rfind("activating\n", 0), 0u) << out;
    const pid_t left = static_cast<pid_t>(std::atol(out.c_str() + 11));
    ASSERT_GT(left, 0) << out;
    kill(left, SIGKILL);
    out.clear();
    r = platform::runBounded({"sh", "-c", "head -c 200000 /dev/zero"}, milliseconds(5000), {}, &out);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(out.size(), 4096u);
}

}  // namespace

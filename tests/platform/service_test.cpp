#include "platform/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/process.h"
#include "standin.h"
#include "test_util.h"

namespace {

using testutil::SystemctlStandIn;
using testutil::TempDir;
using Calls = std::vector<std::string>;

TEST(ServiceUnit, TextQuotesThePathAndOrdersAfterTheNetwork) {
    platform::ServiceSpec gw{.name = "ZvorMG", .description = "ZvorMG media gateway", .lockName = "L"};
    // The path holds a space and a percent sign. ExecStart gets the whole path in quotes with '%'
    // doubled, and WorkingDirectory gets its folder with '%' doubled but no quotes: "/opt/zvor
    // mg/100%/ZvorMG" gives ExecStart="/opt/zvor mg/100%%/ZvorMG" and WorkingDirectory=/opt/zvor
    // mg/100%%.
    EXPECT_EQ(platform::unitText(gw, "/opt/zvor mg/100%/ZvorMG"),
              "[Unit]\n"
              "Description=ZvorMG media gateway\n"
              "After=network-online.target\n"
              "Wants=network-online.target\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "LimitNOFILE=65536\n"
              "ExecStart=\"/opt/zvor mg/100%%/ZvorMG\"\n"
              "WorkingDirectory=/opt/zvor mg/100%%\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    // Only the presence of the KillMode line is checked; the first spec leaves killModeProcess
    // unset and gets no such line.
    platform::ServiceSpec dog{.name = "ZvorMGDaemon", .lockName = "L", .killModeProcess = true};
    EXPECT_NE(platform::unitText(dog, "/opt/ZvorMGDaemon").find("\nKillMode=process\n"), std::string::npos);
}

TEST(ServiceUnit, RegisterWritesTheUnitAndEnablesIt) {
    TempDir dir;
    SystemctlStandIn sc(dir);
    platform::ServiceSpec spec{.name = "ZvorMG", .lockName = "L"};
    // A path with embedded quotes must come back unchanged from unitExecPath, so the quoting in
    // the written unit reads back exactly. Without the start flag, enable carries no --now.
    ASSERT_EQ(platform::registerUnit(spec, "/opt/a \"b\"/ZvorMG", false), 0);
    EXPECT_EQ(testutil::readFile(sc.unitDir() + "/ZvorMG.service"),
              platform::unitText(spec, "/opt/a \"b\"/ZvorMG"));
    EXPECT_EQ(platform::unitExecPath("ZvorMG"), "/opt/a \"b\"/ZvorMG");
    EXPECT_EQ(sc.callLines(), (Calls{"daemon-reload|", "enable|ZvorMG.service|"}));

    ASSERT_EQ(platform::registerUnit(spec, "/opt/ZvorMG", true), 0);
    EXPECT_EQ(sc.callLines().back(), "enable|--now|ZvorMG.service|");

    // A unit path that is no regular file is not read (a FIFO would hold the reader); here one that
    // already holds a line, so reading it would not wait.
    const std::string fifo = sc.unitDir() + "/ZvmgFifo.service";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // O_RDWR opens the FIFO without waiting for a peer, and the line written sits in its buffer. A
    // reader that ignored the file type would parse ExecStart from it; an empty answer shows the
    // file was refused.
    int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::string line = "ExecStart=/opt/ZvorMG\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(platform::unitExecPath("ZvmgFifo"), "");
    close(fd);
}

TEST(ServiceUnit, UnregisterStopsPollsDisablesAndDeletes) {
    TempDir dir;
    SystemctlStandIn sc(dir);
    platform::ServiceSpec spec{.name = "ZvorMG", .lockName = "L"};
    ASSERT_EQ(platform::registerUnit(spec, "/opt/ZvorMG", false), 0);
    // Drops the daemon-reload and enable calls of the registration, so only unregister's calls are
    // compared.
    std::filesystem::remove(sc.calls());

    // With the unit already inactive, the first poll ends the wait, so is-active is asked once
    // before disable.
    sc.setActiveState("inactive");
    auto r = platform::unregisterUnit("ZvorMG", {std::chrono::milliseconds(5), 32});
    EXPECT_TRUE(r.opened);
    EXPECT_TRUE(r.stopAccepted);
    EXPECT_TRUE(r.deleted);
    EXPECT_FALSE(testutil::exists(sc.unitDir() + "/ZvorMG.service"));
    EXPECT_EQ(sc.callLines(), (Calls{"stop|--no-block|ZvorMG.service|", "is-active|ZvorMG.service|",
                                     "disable|ZvorMG.service|", "daemon-reload|"}));

    // Without a unit nothing is sent.
    std::filesystem::remove(sc.calls());
    // The unit file is gone, so opened is false and not even stop is sent.
    r = platform::unregisterUnit("ZvorMG", {std::chrono::milliseconds(5), 32});
    EXPECT_FALSE(r.opened);
    EXPECT_FALSE(r.stopAccepted);
    EXPECT_TRUE(sc.callLines().empty());
}

TEST(ServiceUnit, UnregisterEndsAServiceThatDoesNotStopByItsPath) {
    TempDir dir;
    SystemctlStandIn sc(dir);
    std::string exe = dir.file("ZvmgHungSvc");
    // A copy of sleep under a unique path, so the ending by path at 687 can match only this test's
    // process.
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    platform::ServiceSpec spec{.name = "ZvmgHung", .lockName = "L"};
    ASSERT_EQ(platform::registerUnit(spec, exe, false), 0);
    platform::Child hung = platform::spawn({exe, "60"});
    ASSERT_GT(hung.pid, 0);
    std::filesystem::remove(sc.calls());

    // The state never leaves deactivating, so all three polls allowed by the option are used
    // (checked at 686). The process still running the unit's program is then found by its path and
    // ended.
    sc.setActiveState("deactivating");
    auto r = platform::unregisterUnit("ZvmgHung", {std::chrono::milliseconds(5), 3});
    EXPECT_TRUE(r.deleted);
    auto calls = sc.callLines();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "is-active|ZvmgHung.service|"), 3);
    EXPECT_TRUE(platform::findProcessesByPath(exe).empty());
}

TEST(ServiceUnit, StartAsksWithoutWaitingAndSaysWhyNot) {
    TempDir dir;
    SystemctlStandIn sc(dir);
    const std::chrono::milliseconds wait(5000);
    ASSERT_EQ(platform::registerUnit({.name = "ZvmgTrue", .lockName = "L"}, "/bin/true", false), 0);
    std::filesystem::remove(sc.calls());
    auto r = platform::startUnit("ZvmgTrue", wait);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.why, "");
    // The start is only asked for: --no-block returns before the unit runs, and --no-ask-password
    // keeps systemctl from waiting on a password prompt.
    EXPECT_EQ(sc.callLines(), (Calls{"start|--no-block|--no-ask-password|ZvmgTrue.service|"}));

    // An unknown unit (the stand-in answers as systemctl does), a refused start, no systemctl at all.
    r = platform::startUnit("ZvmgNone", wait);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.why, "systemctl ended with exit code 5");
    sc.setStartExit(1);
    r = platform::startUnit("ZvmgTrue", wait);
    EXPECT_EQ(r.why, "systemctl ended with exit code 1");
    const std::string path = getenv("PATH");
    // The unit folder holds no systemctl, so the spawn fails with ENOENT, reported as the error
    // text. PATH is put back before any check, so a failed expectation cannot leave it changed.
    setenv("PATH", sc.unitDir().c_str(), 1);
    r = platform::startUnit("ZvmgTrue", wait);
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.why, "cannot run systemctl: No such file or directory");
}

// The bounded state question: the printed state whatever the exit code, else why there is none.
TEST(ServiceUnit, BoundedStateQuestionSaysTheStateOrWhyNot) {
    TempDir dir;
    SystemctlStandIn sc(dir);
    const std::chrono::milliseconds wait(5000);
    sc.setUnitState("ZvmgA.service", "activating");
    auto s = platform::unitActiveState("ZvmgA", wait);
    EXPECT_EQ(s.state, "activating");
    EXPECT_EQ(s.why, "");
    EXPECT_EQ(sc.callLines(), (Calls{"is-active|ZvmgA.service|"}));
    // systemctl says "failed" with exit code 3.
    testutil::writeFile(dir.file("bin/systemctl"), "#!/bin/sh\necho failed; exit 3\n", 0755);
    // A non-zero exit still yields the printed state, as systemctl is-active exits 3 for "failed".
    EXPECT_EQ(platform::unitActiveState("ZvmgA", wait).state, "failed");
    testutil::writeFile(dir.file("bin/systemctl"), "#!/bin/sh\nexit 1\n", 0755);
    s = platform::unitActiveState("ZvmgA", wait);
    EXPECT_EQ(s.state, "");
    EXPECT_EQ(s.why, "systemctl ended with exit code 1");
    testutil::writeFile(dir.file("bin/systemctl"), "#!/bin/sh\necho active; exec sleep 60\n", 0755);
    // The script prints "active" and then hangs. The answer is dropped at the 200 ms deadline, so
    // the state stays empty and why names the wait.
    s = platform::unitActiveState("ZvmgA", std::chrono::milliseconds(200));
    EXPECT_EQ(s.state, "");
    EXPECT_EQ(s.why, "systemctl did not answer within 200 ms");
    int asked = 0;
    // The stop callback answers true on its third call; the query ends as stopped, with no state.
    s = platform::unitActiveState("ZvmgA", wait, [&] { return ++asked == 3; });
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(s.state, "");
}

TEST(InstanceLock, SecondHolderIsRefusedUntilRelease) {
    TempDir dir;
    setenv("ZVMG_LOCK_DIR", dir.path().c_str(), 1);
    platform::InstanceLock first("ZvmgTestMutex"), second("ZvmgTestMutex");
    // acquire returns 0 when taken, 1 when another holder has the lock, and -1 when the folder is
    // unusable (here a missing one at 753).
    EXPECT_EQ(first.acquire(), 0);
    EXPECT_EQ(second.acquire(), 1);
    first.release();
    EXPECT_EQ(second.acquire(), 0);
    setenv("ZVMG_LOCK_DIR", (dir.path() + "/missing").c_str(), 1);
    platform::InstanceLock third("ZvmgTestMutex");
    EXPECT_EQ(third.acquire(), -1);
    unsetenv("ZVMG_LOCK_DIR");
}

// Only a folder no other user can write holds the locks, and only lock files of our own count: anything
// else would let another local user keep the programs from running.
TEST(InstanceLock, RefusesFoldersAndFilesOtherUsersControl) {
    TempDir dir;
    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const std::string& lockDir)> make;  // lockDir does not exist yet
        const char* error;                                     // nullptr: the lock is taken
        bool needsRoot = false;
    };
    // mkdir's mode is reduced by the umask, so chmod sets the exact mode afterwards; 01777 needs
    // this to keep its sticky and world-write bits.
    auto mkdirMode = [](const std::string& d, mode_t mode) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        ASSERT_EQ(chmod(d.c_str(), mode), 0);
    };
    const std::string file = "/ZvmgTestMutex.lock";
    const Case cases[] = {
        {"our own folder", [&](const std::string& d) { mkdirMode(d, 0755); }, nullptr},
        {"world-writable like /run/lock", [&](const std::string& d) { mkdirMode(d, 01777); },
         "the lock directory can be written by other users"},
        {"group-writable", [&](const std::string& d) { mkdirMode(d, 0775); },
         "the lock directory can be written by other users"},
        {"a link to a good folder",
         [&](const std::string& d) {
             mkdirMode(d + ".real", 0755);
             std::filesystem::create_symlink(d + ".real", d);
         },
         "the lock directory is a symbolic link"},
        {"a link as lock file",
         [&](const std::string& d) {
             mkdirMode(d, 0755);
             // The link points at a path that does not exist; the check at 821 shows acquire
             // neither followed nor created it.
             std::filesystem::create_symlink(dir.file("elsewhere"), d + file);
         },
         "a symbolic link"},
        {"a folder of another user",
         [&](const std::string& d) {
             mkdirMode(d, 0755);
             ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
         },
         "the lock directory belongs to another user", true},
        {"a lock file of another user",
         [&](const std::string& d) {
             mkdirMode(d, 0755);
             testutil::writeFile(d + file, "");
             ASSERT_EQ(chown((d + file).c_str(), 65534, 65534), 0);
         },
         "the lock file belongs to another user", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file or folder to user 65534 needs root, so those cases are skipped for other
        // users.
        if (c.needsRoot && !root) continue;
        // Each case gets a fresh folder name (d0, d1, ...), since every make expects lockDir not
        // to exist yet.
        const std::string lockDir = dir.file("d" + std::to_string(n++));
        c.make(lockDir);
        setenv("ZVMG_LOCK_DIR", lockDir.c_str(), 1);
        platform::InstanceLock lock("ZvmgTestMutex");
        std::string error;
        if (!c.error) {
            EXPECT_EQ(lock.acquire(&error), 0) << error;
            continue;
        }
        EXPECT_EQ(lock.acquire(&error), -1);
        // Every refusal names the full lock file path, then the reason the case expects.
        EXPECT_EQ(error, "cannot use the single-instance lock " + lockDir + file + ": " + c.error);
    }
    EXPECT_FALSE(testutil::exists(dir.file("elsewhere")));  // the link was not followed
    unsetenv("ZVMG_LOCK_DIR");
}

TEST(ServiceBody, RunsStartThenStopOnSigterm) {
    TempDir dir;
    setenv("ZVMG_LOCK_DIR", dir.path().c_str(), 1);
    // The stop signals are blocked before any thread is created; threads made later inherit the
    // blocked mask, so the SIGTERM sent below goes to the signal thread and does not end the test
    // process.
    platform::blockStopSignals();
    platform::ServiceControl control;
    control.startSignalThread();
    std::vector<std::string> order;
    std::thread killer([&] {
        // Waiting for Running makes the SIGTERM arrive after start has run, so the order is start
        // then stop.
        testutil::waitFor([&] { return control.state() == platform::ServiceState::Running; });
        kill(getpid(), SIGTERM);
    });
    int rc = platform::runServiceBody(
        platform::ServiceSpec{.name = "T", .lockName = "ZvmgBodyTest"}, control,
        [&] { order.push_back("start"); }, [&] { order.push_back("stop"); }, std::chrono::milliseconds(1000));
    killer.join();
    control.stopSignalThread();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(control.state(), platform::ServiceState::Stopped);

    // A second instance never runs start.
    platform::InstanceLock held("ZvmgBodyTest");
    ASSERT_EQ(held.acquire(), 0);
    platform::ServiceControl other;
    bool started = false;
    // The lock is held by another object in this same process, so the body returns 1, as acquire
    // does when the lock is held. start never runs, and the control object ends Stopped.
    EXPECT_EQ(platform::runServiceBody(
                  platform::ServiceSpec{.name = "T", .lockName = "ZvmgBodyTest"}, other,
                  [&] { started = true; }, [] {}),
              1);
    EXPECT_FALSE(started);
    EXPECT_EQ(other.state(), platform::ServiceState::Stopped);
    unsetenv("ZVMG_LOCK_DIR");
}

}  // namespace

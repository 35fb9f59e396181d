// The built watchdog watching the built gateway and a stand-in upload service in a temporary folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/names.h"
#include "platform/service.h"
#include "watchdog_fixture.h"

namespace {

using namespace std::chrono_literals;
using watchdogtest::Options;
using watchdogtest::procInfo;
using watchdogtest::WatchdogProgram;
using Calls = std::vector<std::string>;

const std::string kGateway = platform::kGatewayImageName;
const std::string kUpload = platform::kUploadServiceImageName;

bool hasCall(const WatchdogProgram& w, const std::string& line) {
    Calls calls = w.systemctl().callLines();
    return std::find(calls.begin(), calls.end(), line) != calls.end();
}

std::string fdTargets(pid_t pid) {
    std::string all;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        all += e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), ec).string() +
               "\n";
    }
    return all;
}

struct Started {
    pid_t wd = 0, gw = 0, up = 0;
};

// Starts the watchdog and waits for both programs to run.
Started startWatching(WatchdogProgram& w) {
    Started s;
    s.wd = w.start();
    if (s.wd) {
        s.gw = w.waitRunning(kGateway);
        s.up = w.waitRunning(kUpload);
    }
    return s;
}

TEST(WatchdogProcess, StartsTheGatewayAtOnceAndTheUploadServiceAfterItsDelay) {
    WatchdogProgram w({.checkMs = 60000, .uploadDelayMs = 1000});
    auto [wd, gw, up] = startWatching(w);
    ASSERT_TRUE(wd && gw && up);

    const long tick = sysconf(_SC_CLK_TCK);
    auto wdInfo = procInfo(wd), gwInfo = procInfo(gw), upInfo = procInfo(up);
    ASSERT_TRUE(wdInfo && gwInfo && upInfo);
    // The gateway comes at the first check, the upload service one delay (1 s) after it.
    EXPECT_LT(gwInfo->startTicks - wdInfo->startTicks, static_cast<unsigned long long>(tick * 8 / 10));
    EXPECT_GE(upInfo->startTicks - gwInfo->startTicks, static_cast<unsigned long long>(tick * 8 / 10));

    for (pid_t p : {gw, up}) {
        auto i = procInfo(p);
        EXPECT_EQ(i->ppid, wd);    // the watchdog's children, which it reaps
        EXPECT_EQ(i->session, p);  // each leads its own session
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/cwd").string(),
                  w.dir().path());
        std::string env = testutil::readFile("/proc/" + std::to_string(p) + "/environ");
        EXPECT_EQ(env.find("NOTIFY_SOCKET="), std::string::npos);
        EXPECT_NE(env.find("ZVMG_LOCK_DIR="), std::string::npos);
    }
    // Nothing of the watchdog's is open in its programs: the stand-in has exactly 0, 1 and 2.
    EXPECT_EQ(watchdogtest::countEntries("/proc/" + std::to_string(up) + "/fd"), 3) << fdTargets(up);
    EXPECT_EQ(fdTargets(gw).find("ZvorMGDaemonProcMutex"), std::string::npos) << fdTargets(gw);
    // The gateway ran its service body from its folder.
    EXPECT_TRUE(testutil::waitFor([&] {
        return testutil::readFile(w.path("log/ZvorMG.log")).find("firewall rule") != std::string::npos;
    }));

    // A second watchdog exits at once and starts nothing.
    EXPECT_EQ(w.runToEnd("ZvorMGDaemon", {}, nullptr, 5s), 0);
    EXPECT_EQ(w.running(kGateway), std::vector<pid_t>{gw});
    EXPECT_EQ(w.running(kUpload), std::vector<pid_t>{up});
    EXPECT_EQ(w.running("ZvorMGDaemon"), std::vector<pid_t>{wd});
    EXPECT_EQ(w.errCount("was not running: started"), 2) << w.err();
}

TEST(WatchdogProcess, ArgumentsRegisterAndUnregister) {
    WatchdogProgram w;
    const auto& sc = w.systemctl();
    const std::string unit = sc.unitDir() + "/ZvorMGDaemon.service";
    std::string out;
    for (const std::string arg : {"--help", "register", "/unregister2"}) {
        out.clear();
        EXPECT_EQ(w.runToEnd("ZvorMGDaemon", {arg}, &out), 0) << arg;
        EXPECT_EQ(out, "") << arg;
    }
    EXPECT_FALSE(testutil::exists(sc.calls()));
    EXPECT_TRUE(w.pidsInFolder().empty());

    ASSERT_EQ(w.runToEnd("ZvorMGDaemon", {"-ReGister"}, &out), 0);
    EXPECT_EQ(out, "注册服务成功");
    std::string text = testutil::readFile(unit);
    EXPECT_NE(text.find("ExecStart=\"" + w.daemonPath() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nKillMode=process\n"), std::string::npos) << text;
    // Registering the watchdog starts it at once.
    EXPECT_EQ(sc.callLines(), (Calls{"daemon-reload|", "enable|--now|ZvorMGDaemon.service|"}));

    std::filesystem::remove(sc.calls());
    out.clear();
    ASSERT_EQ(w.runToEnd("ZvorMGDaemon", {"/UNREGISTER"}, &out), 0);
    EXPECT_EQ(out, "撤销服务成功\n");
    EXPECT_EQ(sc.callLines(),
              (Calls{"stop|--no-block|ZvorMGDaemon.service|", "is-active|ZvorMGDaemon.service|",
                     "disable|ZvorMGDaemon.service|", "daemon-reload|"}));
    EXPECT_FALSE(testutil::exists(unit));
}

TEST(WatchdogProcess, RestartsAKilledGatewayButNotForOtherCaseOrZombies) {
    // Inside the watchdog's namespace before it starts: a live "zvormg" and a zombie "ZvorMG" (its
    // parent never reaps it), both of which must not count as the gateway.
    Options o{.checkMs = 700, .uploadDelayMs = 100};
    o.prelude =
        "\"$dir/zvormg\" & lower=$!\n"
        "sh -c '\"$0\" not-an-option & echo $! >\"$1\"; exec \"$2\"' \"$dir/ZvorMG\" \"$aux/zombie\" "
        "\"$dir/keeper\" &\n"
        "until [ \"$(readlink /proc/$lower/exe)\" = \"$dir/zvormg\" ] && [ -s \"$aux/zombie\" ] &&\n"
        "      grep -q '^State:.Z' /proc/$(cat \"$aux/zombie\")/status; do sleep 0.01; done\n";
    WatchdogProgram w(o);
    w.install(ZVMG_STANDIN_BINARY, "zvormg");
    w.install(ZVMG_STANDIN_BINARY, "keeper");  // the zombie's parent, which never reaps it
    ASSERT_GT(w.start(), 0);
    ASSERT_EQ(w.running("zvormg").size(), 1u);

    pid_t gw = w.waitRunning(kGateway, 5s);
    ASSERT_GT(gw, 0) << w.err();
    ASSERT_EQ(kill(gw, SIGKILL), 0);
    // Started again within one period (plus the upload delay and some slack).
    pid_t again = w.waitRunning(kGateway, 700ms + 100ms + 2s, gw);
    EXPECT_GT(again, 0) << w.err();
    EXPECT_EQ(w.errCountReaching("ZvorMG was not running: started", 2), 2) << w.err();
}

// A program runs when the very file in the watchdog's folder runs: another user's process of the same
// name elsewhere does not stop the start, and an install that is a link to a release is started once.
TEST(WatchdogProcess, CountsItsOwnFileNotANameAndFollowsALinkedInstall) {
    if (!watchdogtest::haveNamespaces()) GTEST_SKIP() << "no PID and mount namespaces on this machine";
    Options o{.checkMs = 150, .uploadDelayMs = 20, .realGateway = false, .linkedGateway = true};
    o.prelude =
        "mkdir -p \"$aux/elsewhere\" && cp \"$dir/ZvmgOssServer\" \"$aux/elsewhere/ZvorMG\"\n"
        "\"$aux/elsewhere/ZvorMG\" & decoy=$!\n"
        "until [ \"$(readlink /proc/$decoy/exe)\" = \"$aux/elsewhere/ZvorMG\" ]; do sleep 0.01; done\n";
    WatchdogProgram w(o);
    ASSERT_GT(w.start(), 0);
    const std::string decoy = w.auxFile("elsewhere/ZvorMG");
    ASSERT_EQ(platform::findProcessesByPath(decoy).size(), 1u);

    pid_t gw = w.waitRunning(kGateway, 5s);
    ASSERT_GT(gw, 0) << w.err();
    EXPECT_EQ(platform::processExePath(gw), w.path("releases/1.2/ZvorMG-1.2"));
    // Several checks later it is still the one start.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(w.running(kGateway), std::vector<pid_t>{gw});
    EXPECT_EQ(w.errCount("ZvorMG was not running: started"), 1) << w.err();
    EXPECT_EQ(platform::findProcessesByPath(decoy).size(), 1u);

    // Killed, it is started again through the link.
    ASSERT_EQ(kill(gw, SIGKILL), 0);
    EXPECT_GT(w.waitRunning(kGateway, 5s, gw), 0) << w.err();
    EXPECT_EQ(w.errCountReaching("ZvorMG was not running: started", 2), 2) << w.err();
}

// An upgrade renames a new gateway over the running one: no copy is started while the old one runs
// (it would only end on the instance lock the old one holds); once it ends, the new file is started.
TEST(WatchdogProcess, AGatewayReplacedByRenameIsStartedAgainOnlyOnceTheOldOneEnds) {
    WatchdogProgram w({.checkMs = 150, .uploadDelayMs = 20});
    auto [wd, gw, up] = startWatching(w);
    ASSERT_TRUE(wd && gw && up);
    ASSERT_EQ(w.errCountReaching("ZvorMG was not running: started", 1), 1) << w.err();

    w.install(ZVMG_BINARY, kGateway);
    const std::string exe = "/proc/" + std::to_string(gw) + "/exe";
    ASSERT_EQ(std::filesystem::read_symlink(exe).string(), w.path(kGateway) + " (deleted)");
    // Several checks later it is still the one start.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(w.errCount("ZvorMG was not running: started"), 1) << w.err();
    EXPECT_EQ(w.running(kGateway), std::vector<pid_t>{gw});

    ASSERT_EQ(kill(gw, SIGKILL), 0);
    pid_t next = w.waitRunning(kGateway, 5s, gw);
    ASSERT_GT(next, 0) << w.err();
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(next) + "/exe").string(),
              w.path(kGateway));
    EXPECT_EQ(w.errCountReaching("ZvorMG was not running: started", 2), 2) << w.err();
    EXPECT_EQ(w.running(kUpload), std::vector<pid_t>{up});
}

// A user who runs the world-executable gateway of the folder and keeps it stopped before its lock does
// not keep the watchdog from starting its own: only processes of the watchdog's user count.
TEST(WatchdogProcess, AnotherUsersCopyOfTheGatewayDoesNotCount) {
    if (geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    Options o{.checkMs = 150, .uploadDelayMs = 20, .realGateway = false};
    o.prelude =
        "chmod 711 \"$dir\" && chmod 755 \"$dir/ZvorMG\"\n"
        "setpriv --reuid=65534 --regid=65534 --clear-groups \"$dir/ZvorMG\" & other=$!\n"
        "until [ \"$(readlink /proc/$other/exe)\" = \"$dir/ZvorMG\" ] || ! kill -0 $other 2>/dev/null; do\n"
        "  sleep 0.01\n"
        "done\n"
        "kill -STOP $other\n";
    WatchdogProgram w(o);
    const pid_t wd = w.start();
    ASSERT_GT(wd, 0);
    pid_t other = 0;
    for (pid_t pid : watchdogtest::allPids()) {
        auto i = procInfo(pid);
        if (i && i->state == 'T' && platform::processExePath(pid) == w.path(kGateway)) other = pid;
    }
    if (!other) GTEST_SKIP() << "no process of another user could be started here";
    ASSERT_NE(testutil::readFile("/proc/" + std::to_string(other) + "/status").find("\nUid:\t65534\t65534"),
              std::string::npos);

    EXPECT_EQ(w.errCountReaching("ZvorMG was not running: started", 1), 1) << w.err();
    pid_t gw = w.waitRunning(kGateway, 5s, other);
    ASSERT_GT(gw, 0) << w.err();
    EXPECT_EQ(procInfo(gw)->ppid, wd);
    // The other user's copy is left as it is.
    EXPECT_EQ(procInfo(other)->state, 'T');
}

TEST(WatchdogProcess, TwentyRestartsLeaveNoZombieAndNoGrowth) {
    WatchdogProgram w({.checkMs = 150, .uploadDelayMs = 20});
    auto [wd, gw, up] = startWatching(w);
    ASSERT_TRUE(wd && gw && up);
    // During a check the watchdog holds /proc open for a moment: the fewest of a few looks is its idle count.
    auto idleFds = [fdDir = "/proc/" + std::to_string(wd) + "/fd"] {
        int fewest = 1 << 20;
        for (int i = 0; i < 5; ++i, std::this_thread::sleep_for(20ms))
            fewest = std::min(fewest, watchdogtest::countEntries(fdDir));
        return fewest;
    };
    int fdsBefore = 0;
    [[maybe_unused]] long rssBefore = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(kill(gw, SIGKILL), 0);
        pid_t next = w.waitRunning(kGateway, 5s, gw);
        ASSERT_GT(next, 0) << "restart " << i;
        // The killed one was reaped before its successor was started.
        EXPECT_EQ(watchdogtest::zombieChildren(wd), 0) << "restart " << i;
        gw = next;
        if (i == 2) {
            fdsBefore = idleFds();
            rssBefore = watchdogtest::rssKb(wd);
        }
    }
    EXPECT_EQ(idleFds(), fdsBefore);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's allocator holds freed memory back, so the figure means something only without one.)
    EXPECT_LE(watchdogtest::rssKb(wd) - rssBefore, 64) << "kB more after 17 restarts";
#endif
    EXPECT_EQ(w.running(kUpload), std::vector<pid_t>{up});
}

TEST(WatchdogProcess, AProgramThatCannotStartIsLoggedOncePerStreak) {
    WatchdogProgram w({.checkMs = 100, .uploadDelayMs = 10, .uploadService = false});
    ASSERT_GT(w.start(), 0);
    ASSERT_GT(w.waitRunning(kGateway), 0);
    const std::string failure = "cannot start " + w.path(kUpload) + ": No such file or directory";
    ASSERT_TRUE(testutil::waitFor([&] { return w.errCount(failure) == 1; }));
    // Several more checks fail the same way without another line.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(w.errCount(failure), 1) << w.err();

    w.install(ZVMG_STANDIN_BINARY, kUpload);
    pid_t up = w.waitRunning(kUpload);
    ASSERT_GT(up, 0);
    EXPECT_EQ(w.errCountReaching("ZvmgOssServer was not running: started", 1), 1) << w.err();
    ASSERT_EQ(kill(up, SIGKILL), 0);
    ASSERT_GT(w.waitRunning(kUpload, 5s, up), 0);
    EXPECT_EQ(w.errCountReaching("ZvmgOssServer was not running: started", 2), 2) << w.err();
    EXPECT_EQ(w.errCount(failure), 1);
}

TEST(WatchdogProcess, FailedProcessSearchStartsNothing) {
    if (!watchdogtest::haveNamespaces()) GTEST_SKIP() << "no PID and mount namespaces on this machine";
    // A /proc that lists no process (only the watchdog's own executable link, so it finds its folder).
    Options o{.checkMs = 100, .uploadDelayMs = 10};
    o.prelude =
        "mkdir -p \"$aux/fakeproc/self\" && ln -s \"$wd\" \"$aux/fakeproc/self/exe\" &&\n"
        "mount --bind \"$aux/fakeproc\" /proc\n";
    WatchdogProgram w(o);
    ASSERT_GT(w.start(), 0);
    ASSERT_TRUE(testutil::waitFor([&] {
        return w.errCount("the process search for ZvmgOssServer failed") == 1;
    })) << w.err();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(w.running(kGateway).empty());
    EXPECT_TRUE(w.running(kUpload).empty());
    EXPECT_EQ(w.errCount("the process search for ZvorMG failed"), 1) << w.err();
}

// Both programs registered as services (the gateway's unit as its own "/register" writes it) and running
// under the watchdog; the gateway's unit reports active.
Started startRegistered(WatchdogProgram& w, bool realGateway) {
    Started s;
    if (platform::registerUnit({.name = "ZvorMG", .lockName = "ZvorMediaGatewayProcMutex"}, w.path(kGateway),
                               false) != 0 ||
        w.runToEnd("ZvorMGDaemon", {"/register"}) != 0)
        return s;
    s = startWatching(w);
    if (realGateway && !testutil::waitFor([&] {
            return testutil::readFile(w.path("log/ZvorMG.log")).find("firewall rule") != std::string::npos;
        }))
        s.gw = 0;
    w.systemctl().setActiveState("active");
    return s;
}

// Where systemd manages the machine (a private /run that says so) and a program's unit is registered for
// the very file in the watchdog's folder, a missing program is started through its unit: the stand-in
// systemctl starts it as systemd would, detached, so it is no child of the watchdog. Without a unit, on a
// machine systemd does not manage, or when the start through the unit is refused, the watchdog starts it
// itself as its child, the last two saying why.
struct UnitStartCase {
    const char* name;
    bool systemd;         // /run/systemd/system exists
    bool units;           // both programs' units are registered
    const char* unitDir;  // "": the units start the programs of the watchdog's folder; else that folder's
    int startExit;        // the stand-in's exit code for "start"
    const char* why;      // the reason logged for a start by the watchdog itself; nullptr: none logged
};

TEST(WatchdogProcess, AMissingProgramIsStartedThroughItsUnitWhereSystemdRunsTheMachine) {
    if (geteuid() != 0) GTEST_SKIP() << "a private /run needs root";
    if (!watchdogtest::privateRunUnavailable().empty()) GTEST_SKIP() << watchdogtest::privateRunUnavailable();
    const UnitStartCase cases[] = {
        {"systemd, both units registered", true, true, "", 0, nullptr},
        {"systemd, no unit registered", true, false, "", 0, nullptr},
        {"no systemd, both units registered", false, true, "", 0, nullptr},
        {"systemd, systemctl refuses the start", true, true, "", 1, "systemctl ended with exit code 1"},
        {"systemd, the units start another folder's programs", true, true, "old", 0, "its unit starts "},
    };
    for (const UnitStartCase& c : cases) {
        SCOPED_TRACE(c.name);
        Options o{.checkMs = 200, .uploadDelayMs = 50};
        o.prelude = watchdogtest::privateRun(c.systemd);
        WatchdogProgram w(o);
        const auto& sc = w.systemctl();
        const bool throughUnit = c.systemd && c.units && c.startExit == 0 && !*c.unitDir;
        auto programPath = [&](const std::string& name) {
            return *c.unitDir ? w.auxFile(std::string(c.unitDir) + "/" + name) : w.path(name);
        };
        if (c.units) {
            ASSERT_EQ(platform::registerUnit({.name = kGateway, .lockName = "ZvorMediaGatewayProcMutex"},
                                             programPath(kGateway), false),
                      0);
            ASSERT_EQ(platform::registerUnit({.name = kUpload, .lockName = "ZvmgOssServerProcMutex"},
                                             programPath(kUpload), false),
                      0);
        }
        if (c.startExit) sc.setStartExit(c.startExit);
        auto [wd, gw, up] = startWatching(w);
        ASSERT_TRUE(wd && gw && up) << w.err();

        for (const auto& [name, pid] : {std::pair{kGateway, gw}, std::pair{kUpload, up}}) {
            SCOPED_TRACE(name);
            const std::string unit = name + ".service";
            EXPECT_EQ(hasCall(w, "start|--no-block|--no-ask-password|" + unit + "|"),
                      c.systemd && c.units && !*c.unitDir)
                << testutil::readFile(sc.calls());
            std::string env = testutil::readFile("/proc/" + std::to_string(pid) + "/environ");
            auto i = procInfo(pid);
            ASSERT_TRUE(i);
            EXPECT_EQ(i->session, pid);
            EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(),
                      w.dir().path());
            EXPECT_EQ(env.find("NOTIFY_SOCKET="), std::string::npos);
            if (throughUnit) {
                EXPECT_NE(i->ppid, wd);
                EXPECT_NE(env.find(std::string("ZVMG_STANDIN_UNIT=") + unit + '\0'), std::string::npos);
                EXPECT_EQ(w.errCountReaching(name + " was not running: started through its unit " + unit, 1),
                          1)
                    << w.err();
            } else {
                EXPECT_EQ(i->ppid, wd);
                EXPECT_EQ(env.find("ZVMG_STANDIN_UNIT="), std::string::npos);
                EXPECT_EQ(
                    w.errCountReaching(name + " was not running: started " + w.path(name) + " (pid ", 1), 1)
                    << w.err();
            }
            if (c.why) {
                EXPECT_EQ(w.errCount(unit + " was not used to start " + w.path(name) + " (" + c.why), 1)
                    << w.err();
                EXPECT_EQ(w.errCount("): the watchdog starts it itself"), 2) << w.err();
            } else {
                EXPECT_EQ(w.errCount("the watchdog starts it itself"), 0) << w.err();
            }
        }

        // Ended, the gateway is started again the same way, once. It ends after a check has seen it run (one
        // check period and the upload delay; nothing shows that check): the start through the unit is done
        // with then, so the unit is asked again.
        std::this_thread::sleep_for(400ms);
        ASSERT_EQ(kill(gw, SIGKILL), 0);
        pid_t again = w.waitRunning(kGateway, 5s, gw);
        ASSERT_GT(again, 0) << w.err();
        EXPECT_EQ(procInfo(again)->ppid == wd, !throughUnit);
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(w.running(kGateway), std::vector<pid_t>{again});
        EXPECT_EQ(w.errCount("ZvorMG was not running: started"), 2) << w.err();
        EXPECT_EQ(w.running(kUpload), std::vector<pid_t>{up});
    }
}

// "systemctl start --no-block" only queues the start: the next check judges it by the unit's state. A unit
// still starting is left to it; any other state (the queued start failed: ExecStart, a drop-in, the start
// limit) has the watchdog start the program itself. A systemctl that does not answer in time may have
// queued the start all the same, so no copy of the watchdog's comes in that check either.
struct QueuedStartCase {
    const char* name;
    const char* state;  // the gateway's unit's "is-active" answer
    int startSleep;     // seconds the stand-in's "start" takes (the watchdog waits 300 ms)
    bool fallsBack;     // the watchdog starts the gateway itself at the next check
};

TEST(WatchdogProcess, AStartItsUnitDoesNotBringUpIsJudgedAtTheNextCheck) {
    if (geteuid() != 0) GTEST_SKIP() << "a private /run needs root";
    if (!watchdogtest::privateRunUnavailable().empty()) GTEST_SKIP() << watchdogtest::privateRunUnavailable();
    const QueuedStartCase cases[] = {
        {"accepted, then the unit failed", "failed", 0, true},
        {"accepted, the unit still activating", "activating", 0, false},
        {"systemctl does not answer, the unit inactive", "inactive", 3, true},
        {"systemctl does not answer, the unit activating", "activating", 3, false},
    };
    const std::string unit = kGateway + ".service";
    const std::string startCall = "start|--no-block|--no-ask-password|" + unit + "|";
    const std::string stateCall = "is-active|" + unit + "|";
    for (const QueuedStartCase& c : cases) {
        SCOPED_TRACE(c.name);
        Options o{.checkMs = 300, .uploadDelayMs = 50, .unitWaitMs = 300};
        o.prelude = watchdogtest::privateRun(true);
        WatchdogProgram w(o);
        const auto& sc = w.systemctl();
        auto count = [&](const std::string& call) {
            Calls calls = sc.callLines();
            return std::count(calls.begin(), calls.end(), call);
        };
        // Only the gateway has a unit; the upload service is started by the watchdog itself.
        ASSERT_EQ(platform::registerUnit({.name = kGateway, .lockName = "ZvorMediaGatewayProcMutex"},
                                         w.path(kGateway), false),
                  0);
        sc.setStartStartsNothing();
        sc.setUnitState(unit, c.state);
        if (c.startSleep) sc.setStartSleep(c.startSleep);
        const pid_t wd = w.start();
        ASSERT_GT(wd, 0);

        // The first check asked the unit and started no copy of its own.
        const std::string asked = c.startSleep
                                      ? unit + " was asked to start " + w.path(kGateway) +
                                            " (systemctl did not answer within 300 ms)"
                                      : kGateway + " was not running: started through its unit " + unit;
        ASSERT_EQ(w.errCountReaching(asked, 1), 1) << w.err();
        EXPECT_TRUE(w.running(kGateway).empty());
        EXPECT_EQ(w.errCount("the watchdog starts it itself"), 0) << w.err();

        // The next checks ask the unit's state, not for another start.
        if (c.fallsBack) {
            pid_t gw = w.waitRunning(kGateway, 5s);
            ASSERT_GT(gw, 0) << w.err() << testutil::readFile(sc.calls());
            EXPECT_EQ(procInfo(gw)->ppid, wd);
            EXPECT_EQ(
                w.errCountReaching(kGateway + " was not running: started " + w.path(kGateway) + " (pid ", 1),
                1)
                << w.err();
            EXPECT_EQ(w.errCount(unit + " does not run " + w.path(kGateway) +
                                 " after the start asked of it (its state is " + c.state +
                                 "): the watchdog starts it itself"),
                      1)
                << w.err();
            std::this_thread::sleep_for(700ms);
            EXPECT_EQ(w.running(kGateway), std::vector<pid_t>{gw});
            EXPECT_EQ(count(stateCall), 1);
        } else {
            ASSERT_TRUE(testutil::waitFor([&] { return count(stateCall) >= 2; }))
                << testutil::readFile(sc.calls());
            EXPECT_TRUE(w.running(kGateway).empty());
            EXPECT_EQ(w.errCount("the watchdog starts it itself"), 0) << w.err();
            EXPECT_EQ(w.errCount(asked), 1) << w.err();
        }
        EXPECT_EQ(count(startCall), 1) << testutil::readFile(sc.calls());
    }
}

struct StopCase {
    const char* name;
    bool realGateway;
};

TEST(WatchdogProcess, OperatorStopRemovesBothServicesAndEndsTheGateway) {
    for (StopCase c :
         {StopCase{"gateway ends on SIGTERM", true}, StopCase{"gateway ignores SIGTERM", false}}) {
        SCOPED_TRACE(c.name);
        WatchdogProgram w(
            {.checkMs = 60000, .uploadDelayMs = 50, .stopWaitMs = 300, .realGateway = c.realGateway});
        const auto& sc = w.systemctl();
        auto [wd, gw, up] = startRegistered(w, c.realGateway);
        ASSERT_TRUE(wd && gw && up);
        std::filesystem::remove(sc.calls());

        ASSERT_EQ(kill(wd, SIGTERM), 0);
        EXPECT_EQ(w.waitExit(), 0);
        EXPECT_TRUE(hasCall(w, "stop|--no-block|ZvorMG.service|")) << testutil::readFile(sc.calls());
        EXPECT_TRUE(hasCall(w, "disable|ZvorMG.service|"));
        EXPECT_TRUE(hasCall(w, "disable|ZvorMGDaemon.service|"));
        // Its own unit is never stopped from inside its stop.
        EXPECT_FALSE(hasCall(w, "stop|--no-block|ZvorMGDaemon.service|"));
        EXPECT_FALSE(testutil::exists(sc.unitDir() + "/ZvorMG.service"));
        EXPECT_FALSE(testutil::exists(sc.unitDir() + "/ZvorMGDaemon.service"));
        EXPECT_EQ(w.out(), "撤销服务成功\n");

        EXPECT_TRUE(w.running(kGateway).empty());
        if (c.realGateway) {
            EXPECT_NE(testutil::readFile(w.path("log/ZvorMG.log")).find("ZvorMG media gateway is shut down"),
                      std::string::npos);
        }
        EXPECT_TRUE(w.running("ZvorMGDaemon").empty());
        // The upload service is no service of the gateway: it stays.
        EXPECT_EQ(w.running(kUpload), std::vector<pid_t>{up});
    }
}

// A systemctl that never answers holds no step of the stop for longer than the unit wait: that call is
// ended, and the stop goes on without systemctl. Not knowing whether the system shuts down, it removes
// nothing; past that question, it ends the gateway by its path and deletes both unit files, and says the
// removal did not fully succeed.
struct HangCase {
    const char* name;
    const char* hang;      // the calls that never answer
    const char* lastCall;  // the call that did not answer: no call after it
    bool removes;          // the gateway ended, both unit files deleted
};

TEST(WatchdogProcess, AStopWhoseSystemctlDoesNotAnswerEndsWithinItsBound) {
    constexpr int kUnitWaitMs = 500, kStopWaitMs = 300;
    // The bound the README states: eight calls of the unit wait each, the gateway's stop wait, 2 s for its
    // end by path.
    const auto bound = std::chrono::milliseconds(8 * kUnitWaitMs + kStopWaitMs + 2000);
    const HangCase cases[] = {
        {"every call", "*", "is-system-running|", false},
        {"the gateway's state", "is-active ZvorMG.service", "is-active|ZvorMG.service|", true},
        {"the gateway's stop", "stop", "stop|--no-block|ZvorMG.service|", true},
        {"the removals", "disable", "disable|ZvorMG.service|", true},
    };
    for (const HangCase& c : cases) {
        SCOPED_TRACE(c.name);
        WatchdogProgram w({.checkMs = 60000,
                           .uploadDelayMs = 50,
                           .stopWaitMs = kStopWaitMs,
                           .unitWaitMs = kUnitWaitMs,
                           .realGateway = false});
        const auto& sc = w.systemctl();
        auto [wd, gw, up] = startRegistered(w, false);
        ASSERT_TRUE(wd && gw && up);
        std::filesystem::remove(sc.calls());
        sc.setHang({c.hang});

        ASSERT_EQ(kill(wd, SIGTERM), 0);
        EXPECT_EQ(w.waitExit(bound), 0);
        Calls calls = sc.callLines();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), c.lastCall) << testutil::readFile(sc.calls());
        EXPECT_EQ(
            w.errCount(" did not answer within 500 ms: it was ended, and no more systemctl calls are made"),
            1)
            << w.err();
        // Killed and reaped, with what it waited on.
        EXPECT_TRUE(testutil::waitFor([&] { return sc.running().empty(); }, 2s));

        EXPECT_EQ(w.running(kGateway).empty(), c.removes);
        EXPECT_EQ(testutil::exists(sc.unitDir() + "/ZvorMG.service"), !c.removes);
        EXPECT_EQ(testutil::exists(sc.unitDir() + "/ZvorMGDaemon.service"), !c.removes);
        EXPECT_EQ(w.out(), c.removes ? "撤销服务失败\n" : "");
        EXPECT_EQ(w.errCount("whether the system is shutting down is unknown"), c.removes ? 0 : 1) << w.err();
        EXPECT_EQ(w.running(kUpload), std::vector<pid_t>{up});
    }
}

TEST(WatchdogProcess, StopAtShutdownKeepsBothRegistrations) {
    for (bool byTarget : {false, true}) {
        SCOPED_TRACE(byTarget ? "shutdown.target active" : "system stopping");
        WatchdogProgram w({.checkMs = 60000, .uploadDelayMs = 50});
        const auto& sc = w.systemctl();
        auto [wd, gw, up] = startRegistered(w, true);
        ASSERT_TRUE(wd && gw && up);
        if (byTarget)
            sc.setUnitState("shutdown.target", "active");
        else
            sc.setSystemState("stopping");
        std::filesystem::remove(sc.calls());

        ASSERT_EQ(kill(wd, SIGTERM), 0);
        EXPECT_EQ(w.waitExit(), 0);
        EXPECT_TRUE(testutil::exists(sc.unitDir() + "/ZvorMG.service"));
        EXPECT_TRUE(testutil::exists(sc.unitDir() + "/ZvorMGDaemon.service"));
        for (const auto& call : sc.callLines())
            EXPECT_TRUE(call.rfind("is-", 0) == 0) << "only questions at shutdown: " << call;
        EXPECT_EQ(w.out(), "");
        // Ending the programs at shutdown is systemd's business (the unit's KillMode=process).
        EXPECT_EQ(w.running(kGateway), std::vector<pid_t>{gw});
    }
}

}  // namespace

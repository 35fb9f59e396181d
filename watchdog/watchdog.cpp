#include "watchdog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/time.h"

namespace zvmg::watchdog {
namespace {

using std::chrono::milliseconds;

constexpr long long kMaxTimingMs = 3600000;

milliseconds envMillis(const char* name, milliseconds fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v, &end, 10);
    if (*end != '\0' || errno != 0 || n < 1 || n > kMaxTimingMs) {
        ZV_LOG_ERROR("%s is not a number of milliseconds from 1 to %lld; %lld ms is used", name, kMaxTimingMs,
                     static_cast<long long>(fallback.count()));
        return fallback;
    }
    return milliseconds(n);
}

bool unitExists(const std::string& name) {
    return access(platform::unitPath(name).c_str(), F_OK) == 0;
}

// Both paths lead to one file (links followed).
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return !a.empty() && !b.empty() && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Timings timingsFromEnvironment() {
    Timings t;
    t.checkPeriod = envMillis("ZVMG_WATCHDOG_CHECK_MS", t.checkPeriod);
    t.uploadDelay = envMillis("ZVMG_WATCHDOG_UPLOAD_DELAY_MS", t.uploadDelay);
    t.gatewayStopWait = envMillis("ZVMG_WATCHDOG_STOP_WAIT_MS", t.gatewayStopWait);
    t.unitStartWait = envMillis("ZVMG_WATCHDOG_UNIT_WAIT_MS", t.unitStartWait);
    return t;
}

platform::ServiceSpec watchdogServiceSpec() {
    return platform::ServiceSpec{
        .name = kServiceName,
        .description = "ZvorMG watchdog",
        .lockName = kInstanceLockName,
        // Stopping the watchdog must not take down the programs it started.
        .killModeProcess = true,
    };
}

int watchdogMain(const std::vector<std::string>& args) {
    platform::log::initStderrLog(kServiceName);
    if (platform::handleServiceArgument(
            args, [] { registerService(); }, [] { unregisterService(); }))
        return 0;
    platform::ServiceControl control;
    control.startSignalThread();
    int rc = 0;
    {
        Watchdog watchdog(platform::programDir(), timingsFromEnvironment());
        rc = watchdog.runWatchdog(control);
    }
    control.stopSignalThread();
    // A watchdog that cannot run must say so to systemd; another instance running is no failure.
    return rc < 0 ? 1 : 0;
}

void registerService() {
    platform::registerThisProgram(watchdogServiceSpec(), /*startNow=*/true);
}

void unregisterService(const platform::UnregisterTimings& timings) {
    platform::UnregisterResult r = platform::unregisterUnit(kServiceName, timings);
    // The stopping watchdog removes its own unit too; whoever comes second finds it gone, which is the aim.
    if (r.opened) platform::printUnregisterResult(r.deleted || !unitExists(kServiceName));
    // Only copies of this very program: a process of another file that shares its name is not ours.
    if (!r.stopAccepted) platform::killProcessesByFile(platform::executablePath());
}

Watchdog::Watchdog(std::string programDir, Timings timings)
    : dir_(std::move(programDir)), timings_(timings) {}

Watchdog::~Watchdog() {
    reapChildren();
}

int Watchdog::runWatchdog(platform::ServiceControl& control) {
    // The check loop runs inside start and returns on the stop request, so the frame goes straight on
    // to the stop path.
    return platform::runServiceBody(
        watchdogServiceSpec(), control, [&] { watch(control); }, [&] { stopPath(); });
}

void Watchdog::watch(platform::ServiceControl& control) {
    control_ = &control;
    ZV_LOG_INFO("watchdog started: watching %s and %s in %s", platform::kGatewayImageName,
                platform::kUploadServiceImageName, dir_.c_str());
    for (;;) {
        ensureProcessRunning(platform::kGatewayImageName);
        if (control.waitForStop(timings_.uploadDelay)) return;
        ensureProcessRunning(platform::kUploadServiceImageName);
        if (control.waitForStop(timings_.checkPeriod)) return;
    }
}

int Watchdog::ensureProcessRunning(const std::string& imageName) {
    // A program that ended since the last check is reaped first: a zombie never counts as running.
    reapChildren();
    if (dir_.empty()) {
        note(imageName, Outcome::StartFailed, imageName + ": the watchdog's own folder is unknown");
        return -2;
    }
    // Running means a process of ours running the file we would start (or the one it replaced), not any
    // program that took its name, nor another user's copy, which would keep ours from ever starting.
    const std::string path = platform::joinPath(dir_, imageName);
    std::vector<pid_t> found;
    int rc = platform::scanProcessesByFile(path, found);
    if (rc != 0) {
        // Starting anyway could start a second copy next to a running one.
        note(imageName, Outcome::SearchFailed, "search result " + std::to_string(rc));
        return -1;
    }
    if (!found.empty()) {
        unitStartPending_.erase(imageName);
        note(imageName, Outcome::Running, {});
        return 0;
    }
    // "systemctl start --no-block" only queued the start: whether it brought the program up shows now.
    if (unitStartPending_.contains(imageName)) {
        if (unitStillStarting(imageName, path)) return 0;
        unitStartPending_.erase(imageName);
    } else {
        std::string why;
        switch (startThroughUnit(imageName, path, why)) {
            case UnitOutcome::Accepted:
                unitStartPending_.insert(imageName);
                note(imageName, Outcome::Started, "through its unit " + imageName + ".service");
                return 0;
            case UnitOutcome::TimedOut:
                // The start may be queued all the same: a copy of ours now would hold the lock and make the
                // unit's own copy fail.
                unitStartPending_.insert(imageName);
                ZV_LOG_ERROR(
                    "%s.service was asked to start %s (%s): the next check starts it unless the unit is "
                    "starting it",
                    imageName.c_str(), path.c_str(), why.c_str());
                return 0;
            case UnitOutcome::Stopped:
                return 0;
            case UnitOutcome::Failed:
                ZV_LOG_ERROR("%s.service was not used to start %s (%s): the watchdog starts it itself",
                             imageName.c_str(), path.c_str(), why.c_str());
                break;
            case UnitOutcome::NoUnit:
                break;
        }
    }
    std::string error;
    if (launchProgram(path, error) != 0) {
        note(imageName, Outcome::StartFailed, path + ": " + error);
        return -2;
    }
    note(imageName, Outcome::Started, path + " (pid " + std::to_string(children_.back()) + ")");
    return 0;
}

Watchdog::UnitOutcome Watchdog::startThroughUnit(const std::string& imageName, const std::string& path,
                                                 std::string& why) {
    // A program its unit runs belongs to systemd: its restart, drop-ins, journal and state then reach it,
    // and a start of a unit already starting (at boot, say) starts no second copy. The units run their
    // programs as root, which another user's watchdog would never count as its own. Units are named as the
    // programs' images.
    if (!platform::systemdManagesMachine() || ::geteuid() != 0 || !unitExists(imageName))
        return UnitOutcome::NoUnit;
    const std::string exec = platform::unitExecPath(imageName);
    if (!sameFile(exec, path)) {
        why = "its unit starts " + (exec.empty() ? std::string("nothing readable") : exec);
        return UnitOutcome::Failed;
    }
    platform::UnitStart r = platform::startUnit(imageName, timings_.unitStartWait,
                                                [this] { return control_ && control_->stopRequested(); });
    if (r.stopped) return UnitOutcome::Stopped;
    if (r.accepted) return UnitOutcome::Accepted;
    why = r.why;
    return r.timedOut ? UnitOutcome::TimedOut : UnitOutcome::Failed;
}

bool Watchdog::unitStillStarting(const std::string& imageName, const std::string& path) {
    const platform::UnitState s = platform::unitActiveState(
        imageName, timings_.unitStartWait, [this] { return control_ && control_->stopRequested(); });
    if (s.stopped) return true;
    // "active" or "reloading" with no process found yet: the unit's program is on its way (or just
    // restarting); the next check looks again.
    if (s.state == "activating" || s.state == "active" || s.state == "reloading") return true;
    // A failed ExecStart, a bad drop-in, the start limit, or a program that came up and ended since: the
    // unit does not run it.
    const std::string state = s.state.empty() ? "its state is unknown: " + s.why : "its state is " + s.state;
    ZV_LOG_ERROR("%s.service does not run %s after the start asked of it (%s): the watchdog starts it itself",
                 imageName.c_str(), path.c_str(), state.c_str());
    return false;
}

void Watchdog::note(const std::string& imageName, Outcome outcome, const std::string& detail) {
    Outcome& last = lastOutcome_[imageName];
    const bool again = last == outcome;
    last = outcome;
    // Every start is logged; a failure once per streak of checks that fail the same way.
    switch (outcome) {
        case Outcome::None:
        case Outcome::Running:
            break;
        case Outcome::Started:
            ZV_LOG_INFO("%s was not running: started %s", imageName.c_str(), detail.c_str());
            break;
        case Outcome::StartFailed:
            if (!again)
                ZV_LOG_ERROR("cannot start %s; tried again at every check, logged again once it starts",
                             detail.c_str());
            break;
        case Outcome::SearchFailed:
            if (!again)
                ZV_LOG_ERROR(
                    "the process search for %s failed (%s); nothing is started until a search succeeds",
                    imageName.c_str(), detail.c_str());
            break;
    }
}

int Watchdog::launchProgram(const std::string& path, std::string& error) {
    if (path.empty()) return -1;
    // A started program has a console of its own, not ours: its printed lines do not mix into the
    // watchdog's; its errors still reach our stderr (the journal).
    platform::Child child = platform::spawn({path}, {.quietStdout = true,
                                                     .workingDir = dir_,
                                                     .newSession = true,
                                                     // Our unit's notify socket is not the program's.
                                                     .dropEnv = {"NOTIFY_SOCKET"},
                                                     .logFailure = false});
    if (child.pid <= 0) {
        error = std::strerror(child.error);
        return -2;
    }
    children_.push_back(child.pid);
    return 0;
}

void Watchdog::reapChildren() {
    std::erase_if(children_, [](pid_t pid) { return platform::reapChild(pid); });
}

void Watchdog::stopPath() {
    // Each systemctl call gets the unit wait: systemd would kill a stop that waits on it for ever at its
    // own time-out, with the units half removed.
    platform::SystemctlCalls calls(timings_.unitStartWait);
    switch (platform::systemShutdown(calls)) {
        case platform::Shutdown::Yes:
            ZV_LOG_INFO("the system is shutting down: the services %s and %s stay registered",
                        kGatewayServiceName, kServiceName);
            reapChildren();
            return;
        case platform::Shutdown::Unknown:
            // Removing them at a shutdown would leave the machine without its services at the next boot.
            ZV_LOG_ERROR(
                "whether the system is shutting down is unknown: the services %s and %s stay registered",
                kGatewayServiceName, kServiceName);
            reapChildren();
            return;
        case platform::Shutdown::No:
            break;
    }
    removeMainService(calls);
    // Our own stop is already under way: the unit is only disabled and deleted, never stopped (a stop
    // here would wait for ourselves).
    if (unitExists(kServiceName)) platform::printUnregisterResult(platform::removeUnit(kServiceName, calls));
    reapChildren();
    ZV_LOG_INFO("watchdog stopped");
}

void Watchdog::removeMainService(platform::SystemctlCalls& calls) {
    if (!unitExists(kGatewayServiceName)) return;
    const std::string exe = platform::unitExecPath(kGatewayServiceName);
    // No answer leaves the state empty: the gateway is then ended by its path below.
    const std::string state = platform::unitActiveState(kGatewayServiceName, calls);
    if (state == "active" || state == "activating" || state == "reloading") {
        if (platform::stopUnit(kGatewayServiceName, calls) && !exe.empty()) {
            platform::Deadline deadline(timings_.gatewayStopWait);
            while (!platform::findProcessesByPath(exe).empty() && !deadline.expired()) {
                reapChildren();
                platform::sleepFor(std::chrono::milliseconds(50));
            }
        } else {
            ZV_LOG_ERROR("the service %s did not accept its stop", kGatewayServiceName);
        }
    }
    // Whatever is left of it (it ignored the stop, or it was started by us and not by its unit).
    if (!exe.empty() && platform::killProcessByPath(exe) == 0)
        ZV_LOG_INFO("ended the gateway process %s", exe.c_str());
    if (platform::removeUnit(kGatewayServiceName, calls))
        ZV_LOG_INFO("service %s removed", kGatewayServiceName);
    else if (unitExists(kGatewayServiceName))
        ZV_LOG_INFO("service %s could not be removed", kGatewayServiceName);
    else
        ZV_LOG_INFO("service %s: its unit file is deleted, but it could not be disabled",
                    kGatewayServiceName);
}

}  // namespace zvmg::watchdog

#pragma once
// ZvorMGDaemon: keeps the gateway and the upload service running from its own folder, and removes the
// gateway's service and its own when an operator stops it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/service.h"

namespace zvmg::watchdog {

inline constexpr const char* kServiceName = "ZvorMGDaemon";
inline constexpr const char* kInstanceLockName = "ZvorMGDaemonProcMutex";
inline constexpr const char* kGatewayServiceName = "ZvorMG";

struct Timings {
    // From the end of one check to the start of the next.
    std::chrono::milliseconds checkPeriod{15000};
    // From the gateway's check to the upload service's, so the gateway comes up first.
    std::chrono::milliseconds uploadDelay{5000};
    // On stop: how long the gateway's process may take to end after its unit's stop, before it is killed.
    std::chrono::milliseconds gatewayStopWait{10000};
    // How long each systemctl call may take to answer: "systemctl start" accepting a start through a unit,
    // "systemctl is-active" telling the unit's state at the next check, and each call of the stop path.
    std::chrono::milliseconds unitStartWait{5000};
};

// The defaults, each replaced by ZVMG_WATCHDOG_CHECK_MS, ZVMG_WATCHDOG_UPLOAD_DELAY_MS,
// ZVMG_WATCHDOG_STOP_WAIT_MS or ZVMG_WATCHDOG_UNIT_WAIT_MS when that holds a number of milliseconds from 1
// to 3600000.
Timings timingsFromEnvironment();

platform::ServiceSpec watchdogServiceSpec();

// The program's entry: "/register" or "/unregister" (any case, "/" or "-") as the only argument, any
// other single argument does nothing, otherwise the service body runs. 1 when the service cannot run
// (its lock cannot be used), else 0 (also when another instance holds the lock).
int watchdogMain(const std::vector<std::string>& args);

// Writes, enables and starts the unit.
void registerService();
// Stops the service (ending it by path when it does not stop), removes its unit; when the stop was not
// accepted, ends every process that runs this program's own file.
void unregisterService(const platform::UnregisterTimings& timings = {});

class Watchdog {
  public:
    // `programDir` is where the watched programs lie (with its trailing "/").
    Watchdog(std::string programDir, Timings timings);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The service body: checks at once and then every period until a stop request, then the stop path.
    // 0; 1 when another instance runs, -1 when the lock cannot be used (nothing is checked either way).
    int runWatchdog(platform::ServiceControl& control);

    // Starts the program from the program folder when no process of our user runs that very file (the
    // same file however it was started; a link in the folder counts as the file it leads to) or the file
    // an upgrade replaced there (a new copy would only end on the instance lock the old one holds). Where
    // systemd manages the machine, the watchdog runs as root (as the units' programs do) and the program's
    // unit (named as its image) starts that very file, the start goes through the unit; otherwise, or when
    // systemctl refuses it, the watchdog starts the program itself. A start the unit was asked for (or a
    // systemctl that did not answer in time) is judged at the next check by the unit's state: still
    // starting, it is left to the unit; otherwise the watchdog starts the program itself. 0 when it runs, was
    // started or is left to its unit; -1 when the search failed (nothing is started); -2 when it cannot be
    // started.
    int ensureProcessRunning(const std::string& imageName);

    // The stop path: at system shutdown (or when systemctl does not answer whether the system shuts down)
    // nothing; otherwise the gateway's service is stopped, its process ended and its unit removed, and the
    // watchdog's own unit is removed. Each systemctl call is given the unit wait; after one that did not
    // answer, the path goes on without systemctl.
    void stopPath();
    // Stops the gateway's unit, waits for its process, ends it by path, deletes the unit.
    void removeMainService(platform::SystemctlCalls& calls);

  private:
    enum class Outcome { None, Running, Started, StartFailed, SearchFailed };

    void watch(platform::ServiceControl& control);
    void note(const std::string& imageName, Outcome outcome, const std::string& detail);
    // How a start through the program's unit went.
    enum class UnitOutcome { NoUnit, Accepted, TimedOut, Failed, Stopped };
    UnitOutcome startThroughUnit(const std::string& imageName, const std::string& path, std::string& why);
    // After a start asked of the program's unit: true while the unit is still starting it (or a stop came).
    bool unitStillStarting(const std::string& imageName, const std::string& path);
    int launchProgram(const std::string& path, std::string& error);
    void reapChildren();

    const std::string dir_;
    const Timings timings_;
    platform::ServiceControl* control_ = nullptr;  // while the check loop runs
    std::vector<pid_t> children_;
    std::map<std::string, Outcome> lastOutcome_;  // of the previous check, per image name
    // Image names whose unit the previous check asked for a start that has not shown a process yet.
    std::set<std::string> unitStartPending_;
};

}  // namespace zvmg::watchdog

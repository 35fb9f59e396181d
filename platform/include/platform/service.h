#pragma once
// The service frame shared by the gateway, the upload service and the watchdog: systemd unit
// registration and removal, the single-instance lock, the stop control (SIGTERM, SIGINT, SIGHUP)
// and readiness reports to systemd.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync/thread.h"
#include "platform/time.h"

namespace platform {

// Service states, numbered as the service control manager numbers them.
enum class ServiceState : int { Stopped = 1, StopPending = 3, Running = 4 };

struct ServiceSpec {
    std::string name;              // unit and service name, e.g. "ZvorMG"
    std::string description;       // unit Description=
    std::string lockName;          // single-instance lock, e.g. "ZvorMediaGatewayProcMutex"
    bool killModeProcess = false;  // the watchdog's unit ends only its main process on stop
};

// Unit directory: $ZVMG_UNIT_DIR, else /etc/systemd/system.
std::string unitDir();
std::string unitPath(const std::string& name);
// The programs' own lock directory, made (root's, 0755) when missing.
inline constexpr const char* kDefaultLockDir = "/run/zvmg";
// Lock directory: $ZVMG_LOCK_DIR, else kDefaultLockDir.
std::string lockDir();

// The unit file text for a program at `exePath`.
std::string unitText(const ServiceSpec& spec, const std::string& exePath);

// Writes the unit and runs "systemctl daemon-reload" and "systemctl enable [--now] <name>.service".
// 0 on success, -1 when the unit cannot be written, -2 when systemctl fails.
int registerUnit(const ServiceSpec& spec, const std::string& exePath, bool startNow);

struct UnregisterTimings {
    std::chrono::milliseconds pollPeriod{1000};
    int maxPolls = 32;
};

struct UnregisterResult {
    bool opened = false;        // the unit existed
    bool stopAccepted = false;  // "systemctl stop" succeeded
    bool deleted = false;       // disabled and the unit file removed
};

// Stops the service (polling "systemctl is-active" once a period), ends its program by exact path
// after `maxPolls` polls, disables it and deletes the unit.
UnregisterResult unregisterUnit(const std::string& name, const UnregisterTimings& timings = {});

// The systemctl calls of one path. Without a bound each call waits for systemctl to end. With one (a
// service's stop path), each call is given at most that time; one that does not answer in it is killed and
// reaped, logged as an ERROR, and no later call of this path runs systemctl again (each fails at once): a
// manager that did not answer is waited for once, not at every step.
class SystemctlCalls {
  public:
    SystemctlCalls() = default;
    explicit SystemctlCalls(std::chrono::milliseconds bound) : bound_(bound), bounded_(true) {}

    // "systemctl <args>": its exit code, -1 when it cannot run, did not answer or was not run. `output`
    // gets what it printed (the first 4096 bytes when bounded).
    int run(std::vector<std::string> args, std::string* output = nullptr);
    // A call did not answer in time: from then on none runs.
    bool unanswered() const { return !unanswered_.empty(); }
    // The call that did not answer and its bound, as logged; empty while every call answered.
    const std::string& whyUnanswered() const { return unanswered_; }

  private:
    std::chrono::milliseconds bound_{0};
    bool bounded_ = false;
    std::string unanswered_;
};

// "systemctl stop --no-block <name>.service": asks for the stop without waiting for it. True when accepted.
bool stopUnit(const std::string& name);
bool stopUnit(const std::string& name, SystemctlCalls& calls);

// Disables the unit and deletes its file without stopping it (a service removing itself while it stops
// must not wait for its own stop), then has systemd reload. True when the file is gone and the disable
// succeeded; the file is deleted even when the disable failed or did not run.
bool removeUnit(const std::string& name);
bool removeUnit(const std::string& name, SystemctlCalls& calls);

// True when systemd manages this machine (sd_booted(): /run/systemd/system exists).
bool systemdManagesMachine();

// What a start through a unit came to: accepted, or why not.
struct UnitStart {
    bool accepted = false;
    bool stopped = false;   // the caller's stop came first; nothing is known
    bool timedOut = false;  // systemctl did not answer in time: the start may still have been queued
    std::string why;        // when not accepted
};

// "systemctl start --no-block --no-ask-password <name>.service": has systemd start the unit (one that is
// starting or running is left as it is) without waiting for its start, and never asks for a password (a run
// from a terminal would wait on the prompt). The call itself is given at most `timeout`, ended early by
// `stop`.
UnitStart startUnit(const std::string& name, std::chrono::milliseconds timeout,
                    const std::function<bool()>& stop = {});

// "systemctl is-active <name>.service" as text ("active", "inactive", ...); empty when unknown.
std::string unitActiveState(const std::string& name);
std::string unitActiveState(const std::string& name, SystemctlCalls& calls);

// The same question given at most `timeout`, ended early by `stop`: the state, or why none was read.
struct UnitState {
    std::string state;     // "activating", "failed", ...; empty when unknown
    bool stopped = false;  // the caller's stop came first
    std::string why;       // when the state is empty
};
UnitState unitActiveState(const std::string& name, std::chrono::milliseconds timeout,
                          const std::function<bool()>& stop = {});

// Whether systemd shuts the system down: "systemctl is-system-running" says "stopping", or shutdown.target
// is active or being started. Unknown when a question got no answer in time (a systemctl that cannot run,
// on a machine without systemd, answers no).
enum class Shutdown { No, Yes, Unknown };
Shutdown systemShutdown(SystemctlCalls& calls);

// ExecStart program of an installed unit, unquoted; empty when unreadable.
std::string unitExecPath(const std::string& name);

// Single-instance lock on <lockDir>/<name>.lock. Held from a successful acquire until release or
// destruction.
class InstanceLock {
  public:
    explicit InstanceLock(std::string name) : name_(std::move(name)) {}
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // 0 when acquired; 1 when another process holds it; -1 when the lock cannot be used, with `error`
    // telling why: the directory is missing, a link, or writable by or belonging to another user than
    // root or us; the file cannot be opened, is a link or no regular file, or belongs to another user;
    // or flock fails for another reason.
    int acquire(std::string* error = nullptr);
    void release();

  private:
    std::string name_;
    int fd_ = -1;
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (call in main before any thread starts, so
// every thread inherits the mask) and ignores SIGPIPE.
void blockStopSignals();

// The state of a running service and the thread that turns stop signals into stop-pending.
class ServiceControl {
  public:
    ServiceControl();
    ~ServiceControl();
    ServiceControl(const ServiceControl&) = delete;
    ServiceControl& operator=(const ServiceControl&) = delete;

    // Starts the signal-waiting thread (signals must already be blocked).
    void startSignalThread();
    void stopSignalThread();

    void setState(ServiceState s);
    ServiceState state() const { return state_.load(); }
    // What the control handler does for stop and shutdown.
    void requestStop();
    // Waits up to `period` for a stop request; true when one came.
    bool waitForStop(std::chrono::milliseconds period);
    // True once a stop was requested; start steps check it so a stop is honoured during start.
    bool stopRequested() const { return stopRequested_.stopped(); }

  private:
    void signalLoop();

    std::atomic<ServiceState> state_{ServiceState::Stopped};
    StopSignal stopRequested_;
    int signalFd_ = -1;
    int wakeFd_ = -1;
    Thread thread_;
};

// The command line of every service program: "/register" or "-register", "/unregister" or "-unregister" (any
// letter case) as the only argument run `reg` or `unreg`; any other single argument does nothing. True when
// there was exactly one argument (the program then ends).
bool handleServiceArgument(const std::vector<std::string>& args, const std::function<void()>& reg,
                           const std::function<void()>& unreg);

// Registers the running executable and prints "注册服务成功" (no line end) or "注册服务失败\n".
void registerThisProgram(const ServiceSpec& spec, bool startNow);

// Prints the result of a removal: "撤销服务成功\n" or "撤销服务失败\n".
void printUnregisterResult(bool removed);

// The service body shared by every program: takes the single-instance lock (another instance holding
// it: reports stopped and returns 1 without calling start; a lock that cannot be used: an ERROR on
// stderr and in the journal, reports stopped and returns -1), then reports running (READY=1), runs start,
// waits for a stop request (which wakes it at once; `period` only bounds one wait, so an idle program does
// not wake for nothing), runs stop, releases the lock and reports stopped.
int runServiceBody(const ServiceSpec& spec, ServiceControl& control, const std::function<void()>& start,
                   const std::function<void()>& stop,
                   std::chrono::milliseconds period = std::chrono::hours(1));

// A line for an operator before logging is set up: on stderr, and in the journal when stderr does
// not lead there already. `error` selects ERROR (else INFO).
void reportToConsole(bool error, const std::string& text);

// Raises the soft limit of open descriptors to the hard limit. The limits before and after; both
// -1 when they cannot be read.
struct FileLimit {
    long long before = -1;
    long long after = -1;
};
FileLimit raiseFileLimit();

// What a program's command line asks for: exactly one argument "/register" or "/unregister" (any case,
// "-" for "/"); any other single argument nothing; none or several run the service.
enum class ServiceCommand { Run, Register, Unregister, Nothing };
ServiceCommand serviceCommand(const std::vector<std::string>& args);

// sd_notify wrappers; they do nothing unless NOTIFY_SOCKET is set.
void notifyReady();
void notifyStopping();

}  // namespace platform

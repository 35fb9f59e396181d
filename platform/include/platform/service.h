#pragma once
// The service frame shared by the gateway, the upload service and the watchdog: systemd unit
// registration and removal, the single-instance lock, the stop control (SIGTERM, SIGINT, SIGHUP)
// and readiness reports to systemd.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
// Lock directory: $ZVMG_LOCK_DIR, else /run/lock.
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

    // 0 when acquired; 1 when another process holds it; -1 when the lock file cannot be opened.
    int acquire();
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

  private:
    void signalLoop();

    std::atomic<ServiceState> state_{ServiceState::Stopped};
    StopSignal stopRequested_;
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};

// The service body shared by every program: reports running, takes the single-instance lock
// (another instance holding it: reports stopped and returns 1 without calling start), runs start,
// checks for a stop request once a period, runs stop, releases the lock and reports stopped.
int runServiceBody(const ServiceSpec& spec, ServiceControl& control, const std::function<void()>& start,
                   const std::function<void()>& stop,
                   std::chrono::milliseconds period = std::chrono::milliseconds(1000));

// What a program's command line asks for: exactly one argument "/register" or "/unregister" (any case,
// "-" for "/"); any other single argument nothing; none or several run the service.
enum class ServiceCommand { Run, Register, Unregister, Nothing };
ServiceCommand serviceCommand(const std::vector<std::string>& args);

// sd_notify wrappers; they do nothing unless NOTIFY_SOCKET is set.
void notifyReady();
void notifyStopping();

}  // namespace platform

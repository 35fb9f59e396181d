/*
 * Installs, removes and queries a systemd unit for this program, and supports the running service
 * with a single-instance lock, a stop-signal thread and readiness notices. registerUnit writes the
 * unit file from unitText, reloads systemd and enables the unit. unregisterUnit stops the unit,
 * polls its state, kills the program by the path read back from the unit file if it lingers, and
 * then disables and deletes the unit. systemctl calls go through SystemctlCalls; a bounded
 * instance makes no more calls after one times out. runServiceBody takes the lock, reports
 * readiness, runs the start callback, waits until the signal thread requests a stop, runs the stop
 * callback, and only then releases the lock.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

#include <sys/resource.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

namespace platform {
namespace {

// An empty variable counts as unset, so the fallback is used.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Inside a quoted unit-file word: "\" and quotes are escaped, "%" is doubled so no specifier is expanded.
std::string quoteForUnit(const std::string& path) {
    // Example: /opt/a%b/x becomes "/opt/a%%b/x", which unitExecPath reverses.
    std::string out = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

// Used for unquoted unit values; "50%" becomes "50%%".
std::string escapePercent(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// Goes through an unbounded SystemctlCalls, so it waits as long as systemctl runs and returns its
// exit code.
int systemctl(std::vector<std::string> args, std::string* output = nullptr) {
    SystemctlCalls unbounded;
    return unbounded.run(std::move(args), output);
}

// The `stop` callback lets the caller end the wait early.
BoundedRun systemctlBounded(std::vector<std::string> args, std::chrono::milliseconds timeout,
                            const std::function<bool()>& stop, std::string* output = nullptr) {
    args.insert(args.begin(), "systemctl");
    return runBounded(args, timeout, stop, output);
}

// Strips only trailing CR, LF and spaces from systemctl output.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

std::string unitDir() {
    return envOr("ZVMG_UNIT_DIR", "/etc/systemd/system");
}
std::string unitPath(const std::string& name) {
    return joinPath(unitDir(), name + ".service");
}
std::string lockDir() {
    return envOr("ZVMG_LOCK_DIR", kDefaultLockDir);
}

// The working directory is the executable's folder. "/x" and a bare "prog" both give "/".
// Type=notify makes systemd wait for the READY=1 sent by notifyReady. The description falls back
// to the unit name.
std::string unitText(const ServiceSpec& spec, const std::string& exePath) {
    std::string dir = exePath.substr(0, exePath.rfind('/') == std::string::npos ? 0 : exePath.rfind('/'));
    if (dir.empty()) dir = "/";
    std::ostringstream u;
    u << "[Unit]\n"
      << "Description=" << escapePercent(spec.description.empty() ? spec.name : spec.description) << "\n"
      << "After=network-online.target\n"
      << "Wants=network-online.target\n"
      << "\n"
      << "[Service]\n"
      << "Type=notify\n"
      << "NotifyAccess=main\n"
      << "LimitNOFILE=65536\n"
      << "ExecStart=" << quoteForUnit(exePath) << "\n"
      << "WorkingDirectory=" << escapePercent(dir) << "\n";
    // With KillMode=process, only the main process is killed when the unit stops.
    if (spec.killModeProcess) u << "KillMode=process\n";
    u << "\n"
      << "[Install]\n"
      << "WantedBy=multi-user.target\n";
    return u.str();
}

int registerUnit(const ServiceSpec& spec, const std::string& exePath, bool startNow) {
    // A line break in the path would begin a new unit-file line, so such a path is refused. The
    // return is -1 for a bad path or a failed write, and -2 when a systemctl call fails.
    if (exePath.empty() || exePath.find_first_of("\r\n") != std::string::npos) return -1;
    const std::string path = unitPath(spec.name);
    if (writeFileAtomically(path, unitText(spec, exePath), 0644) != 0) return -1;
    if (systemctl({"daemon-reload"}) != 0) return -2;
    std::vector<std::string> enable{"enable"};
    if (startNow) enable.push_back("--now");
    enable.push_back(spec.name + ".service");
    return systemctl(enable) == 0 ? 0 : -2;
}

// Reverses quoteForUnit for the first ExecStart line only: the surrounding quotes go, backslash
// escapes drop their backslash, and "%%" becomes "%". So "/opt/a%%b" gives /opt/a%b. An unquoted
// value is cut at its first space. The result is empty when the file cannot be read or has no
// ExecStart line.
std::string unitExecPath(const std::string& name) {
    // Read at every start the watchdog has a unit make: a unit path that is no regular file (a FIFO) must
    // not hold it.
    std::string text;
    if (readRegularFile(unitPath(name), text) != FileRead::Read) return {};
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("ExecStart=", 0) != 0) continue;
        // 10 is the length of "ExecStart=".
        std::string v = line.substr(10);
        if (v.empty() || v.front() != '"') return v.substr(0, v.find(' '));
        std::string out;
        for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
            if (v[i] == '\\' && i + 1 < v.size())
                ++i;
            else if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%')
                ++i;
            out += v[i];
        }
        return out;
    }
    return {};
}

// Without a unit file, the default result is returned. The stop is only queued, so the state is
// polled every pollPeriod, and empty output counts as stopped. After maxPolls checks the program
// is killed by its ExecStart path. removeUnit runs even when the stop was refused.
UnregisterResult unregisterUnit(const std::string& name, const UnregisterTimings& timings) {
    UnregisterResult r;
    if (access(unitPath(name).c_str(), F_OK) != 0) return r;
    r.opened = true;

    r.stopAccepted = stopUnit(name);
    if (r.stopAccepted) {
        sleepFor(timings.pollPeriod);
        for (int polls = 0;;) {
            std::string out = unitActiveState(name);
            bool stopped = out == "inactive" || out == "failed" || out == "unknown" || out.empty();
            if (stopped) break;
            sleepFor(timings.pollPeriod);
            if (++polls >= timings.maxPolls) {
                std::string exe = unitExecPath(name);
                if (!exe.empty()) killProcessByPath(exe);
                break;
            }
        }
    }
    r.deleted = removeUnit(name);
    return r;
}

int SystemctlCalls::run(std::vector<std::string> args, std::string* output) {
    // Once a bounded call has timed out, every later call returns -1 without starting systemctl;
    // unanswered_ keeps the reason.
    if (unanswered()) return -1;
    args.insert(args.begin(), "systemctl");
    if (!bounded_) return runAndWait(args, output);
    const BoundedRun r = runBounded(args, bound_, {}, output);
    if (r.error != 0) ZV_LOG_ERROR("cannot start systemctl: %s", std::strerror(r.error));
    if (r.timedOut) {
        std::string call;
        for (const auto& a : args) call += (call.empty() ? "" : " ") + a;
        unanswered_ = call + " did not answer within " + std::to_string(bound_.count()) + " ms";
        ZV_LOG_ERROR("%s: it was ended, and no more systemctl calls are made", unanswered_.c_str());
    }
    return r.exitCode;
}

bool stopUnit(const std::string& name) {
    SystemctlCalls unbounded;
    return stopUnit(name, unbounded);
}

bool stopUnit(const std::string& name, SystemctlCalls& calls) {
    // With --no-block, success means only that the stop job was queued, not that the unit has
    // stopped.
    return calls.run({"stop", "--no-block", name + ".service"}) == 0;
}

bool removeUnit(const std::string& name) {
    SystemctlCalls unbounded;
    return removeUnit(name, unbounded);
}

bool removeUnit(const std::string& name, SystemctlCalls& calls) {
    // The unit is disabled before its file is removed, and systemd reloads afterwards so it
    // forgets the unit. The reload result does not count; true needs both the disable and the
    // removal to succeed.
    int disabled = calls.run({"disable", name + ".service"});
    bool removed = std::remove(unitPath(name).c_str()) == 0;
    calls.run({"daemon-reload"});
    return removed && disabled == 0;
}

bool systemdManagesMachine() {
    // sd_booted is positive only when the machine was booted with systemd.
    return sd_booted() > 0;
}

namespace {

// Why a bounded systemctl call brought no answer; empty when it ended on its own.
std::string boundedFailure(const BoundedRun& run, std::chrono::milliseconds timeout) {
    if (run.error != 0) return std::string("cannot run systemctl: ") + std::strerror(run.error);
    if (run.timedOut) return "systemctl did not answer within " + std::to_string(timeout.count()) + " ms";
    return {};
}

}  // namespace

// accepted means only that the start job was queued (--no-block), and --no-ask-password keeps
// systemctl from prompting. why stays empty when the `stop` callback ended the call.
UnitStart startUnit(const std::string& name, std::chrono::milliseconds timeout,
                    const std::function<bool()>& stop) {
    UnitStart r;
    const BoundedRun run =
        systemctlBounded({"start", "--no-block", "--no-ask-password", name + ".service"}, timeout, stop);
    r.stopped = run.stopped;
    r.accepted = run.exitCode == 0;
    r.timedOut = run.timedOut;
    r.why = boundedFailure(run, timeout);
    if (r.why.empty() && !r.accepted && !r.stopped)
        r.why = "systemctl ended with exit code " + std::to_string(run.exitCode);
    return r;
}

// When the stop callback ends the call, stopped is true and state and why both stay empty.
// Otherwise, when no word was printed, as after a timeout, why says what went wrong.
UnitState unitActiveState(const std::string& name, std::chrono::milliseconds timeout,
                          const std::function<bool()>& stop) {
    UnitState r;
    std::string out;
    const BoundedRun run = systemctlBounded({"is-active", name + ".service"}, timeout, stop, &out);
    r.stopped = run.stopped;
    // Every state but "active" ends with a status other than 0: the printed word is the answer.
    if (run.exitCode >= 0 && !run.stopped) r.state = trimmed(out);
    if (r.state.empty() && !r.stopped) {
        r.why = boundedFailure(run, timeout);
        if (r.why.empty()) r.why = "systemctl ended with exit code " + std::to_string(run.exitCode);
    }
    return r;
}

std::string unitActiveState(const std::string& name) {
    SystemctlCalls unbounded;
    return unitActiveState(name, unbounded);
}

// The exit status is not used because the printed word is the answer; the result is empty when
// nothing was printed.
std::string unitActiveState(const std::string& name, SystemctlCalls& calls) {
    std::string out;
    calls.run({"is-active", name + ".service"}, &out);
    return trimmed(out);
}

Shutdown systemShutdown(SystemctlCalls& calls) {
    std::string state;
    calls.run({"is-system-running"}, &state);
    // The "stopping" state answers at once. Otherwise shutdown.target being active or activating
    // also means a shutdown. Unknown comes back only when a bounded call timed out, and after that
    // no further call is made.
    if (trimmed(state) == "stopping") return Shutdown::Yes;
    if (calls.unanswered()) return Shutdown::Unknown;
    std::string target;
    calls.run({"is-active", "shutdown.target"}, &target);
    target = trimmed(target);
    if (target == "active" || target == "activating") return Shutdown::Yes;
    return calls.unanswered() ? Shutdown::Unknown : Shutdown::No;
}

// Returns 0 when the lock is held, also when it was already held, 1 when another process holds it,
// and -1 with *error set otherwise. The directory must not be a symbolic link, must belong to root
// or this user, and must not be writable by group or others. The lock file must be a regular file
// owned by this user.
int InstanceLock::acquire(std::string* error) {
    if (fd_ >= 0) return 0;
    const std::string dir = lockDir();
    std::string path = joinPath(dir, name_ + ".lock");
    auto fail = [&](const char* why) {
        // Reported by the caller: logging is usually not set up yet.
        if (error) *error = "cannot use the single-instance lock " + path + ": " + why;
        return -1;
    };
    // Our own folder under /run, made on first use: only root (and we) may create or hold lock files
    // in it, so no other user can keep a program from running by holding its lock.
    if (dir == kDefaultLockDir && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(std::strerror(errno));
    // O_NOFOLLOW makes the open fail on a symbolic link; lstat then tells that case apart so the
    // message can name it.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dirFd < 0) {
        int err = errno;
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail("the lock directory is a symbolic link");
        return fail(std::strerror(err));
    }
    if (::fstat(dirFd, &st) != 0) {
        int err = errno;
        ::close(dirFd);
        return fail(std::strerror(err));
    }
    const uid_t self = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != self) {
        ::close(dirFd);
        return fail("the lock directory belongs to another user");
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        ::close(dirFd);
        return fail("the lock directory can be written by other users");
    }
    // Opening relative to dirFd means the file is looked up in the directory just checked, not
    // found again by its path.
    int fd = ::openat(dirFd, (name_ + ".lock").c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int err = errno;
    ::close(dirFd);
    if (fd < 0) {
        if (err == ELOOP) return fail("a symbolic link");
        return fail(err == EISDIR || err == ENXIO ? "not a regular file" : std::strerror(err));
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    if (st.st_uid != self) {
        ::close(fd);
        return fail("the lock file belongs to another user");
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = errno;
        ::close(fd);
        // EWOULDBLOCK means another process holds the lock, which is reported as 1 rather than an
        // error.
        if (err == EWOULDBLOCK) return 1;
        return fail(std::strerror(err));
    }
    fd_ = fd;
    return 0;
}

// Repeated calls do nothing more, because fd_ is reset to -1.
void InstanceLock::release() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

// signalfd receives a signal only if it is blocked; otherwise its default action ends the process.
// The mask set here is inherited by threads made afterwards. SIGPIPE is ignored so that writing to
// a closed pipe or socket gives EPIPE instead of killing the process.
void blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    // A stop signal ignored by whoever started us (a shell's background job) must still stop us.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        signal(s, SIG_DFL);
        sigaddset(&set, s);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

ServiceControl::ServiceControl() = default;

ServiceControl::~ServiceControl() {
    stopSignalThread();
}

void ServiceControl::startSignalThread() {
    if (thread_.joinable()) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || wakeFd_ < 0) {
        ZV_LOG_ERROR("cannot watch stop signals: %s", std::strerror(errno));
        return;
    }
    // The stop signals must already be blocked, as blockStopSignals does, for the thread to see
    // them through signalFd_.
    thread_ = Thread([this] { signalLoop(); });
}

void ServiceControl::stopSignalThread() {
    // Writing to the eventfd wakes poll() in signalLoop so that join can return. Closing and
    // resetting the descriptors makes a second call, such as the one from the destructor, do
    // nothing.
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    signalFd_ = wakeFd_ = -1;
}

void ServiceControl::signalLoop() {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A wake-up is checked before any signal, so stopSignalThread always ends the loop.
        if (fds[1].revents) return;
        if (fds[0].revents) {
            signalfd_siginfo info{};
            // Each signal read calls requestStop, including repeated signals.
            if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                ZV_LOG_INFO("signal %u received, stopping", info.ssi_signo);
                requestStop();
            }
        }
    }
}

void ServiceControl::setState(ServiceState s) {
    // The state is stored before systemd is told, so the notification never runs ahead of
    // stopRequested and state checks.
    state_.store(s);
    if (s == ServiceState::Running) notifyReady();
    if (s == ServiceState::StopPending) notifyStopping();
}

void ServiceControl::requestStop() {
    setState(ServiceState::StopPending);
    stopRequested_.stop();
}

// Returns true once a stop has been requested, and false when `period` passes without one.
bool ServiceControl::waitForStop(std::chrono::milliseconds period) {
    return stopRequested_.waitFor(period);
}

bool handleServiceArgument(const std::vector<std::string>& args, const std::function<void()>& reg,
                           const std::function<void()>& unreg) {
    // Returns false only for Run, meaning the caller should run the service. A single unknown
    // argument does nothing and returns true.
    const ServiceCommand command = serviceCommand(args);
    // The service's own log is set up only when it runs; what these commands log (a process they end)
    // goes to standard error instead of being lost with a complaint from the logging library.
    if (command == ServiceCommand::Register || command == ServiceCommand::Unregister)
        log::initStderrLog(log::loggerName());
    switch (command) {
        case ServiceCommand::Run:
            return false;
        case ServiceCommand::Register:
            reg();
            break;
        case ServiceCommand::Unregister:
            unreg();
            break;
        case ServiceCommand::Nothing:
            break;
    }
    return true;
}

// An empty executable path counts as failure; the outcome is printed to standard output.
void registerThisProgram(const ServiceSpec& spec, bool startNow) {
    std::string exe = executablePath();
    int rc = exe.empty() ? -1 : registerUnit(spec, exe, startNow);
    std::fputs(rc == 0 ? "注册服务成功" : "注册服务失败\n", stdout);
    std::fflush(stdout);
}

void printUnregisterResult(bool removed) {
    std::fputs(removed ? "撤销服务成功\n" : "撤销服务失败\n", stdout);
    std::fflush(stdout);
}

// Returns the lock's result: 1 when another instance runs, -1 on a lock error, and 0 after a
// normal stop. stop() runs before the lock is released, so a new instance cannot start while this
// one is still shutting down.
int runServiceBody(const ServiceSpec& spec, ServiceControl& control, const std::function<void()>& start,
                   const std::function<void()>& stop, std::chrono::milliseconds period) {
    InstanceLock lock(spec.lockName);
    std::string error;
    if (int rc = lock.acquire(&error); rc != 0) {
        if (rc == 1)
            reportToConsole(false, spec.name + " already runs (its single-instance lock is held); exiting");
        else
            reportToConsole(true, error + "; " + spec.name + " cannot run");
        control.setState(ServiceState::Stopped);
        return rc;
    }
    // Ready only with the lock held: a second instance that is about to leave is never reported ready.
    // A stop that came meanwhile keeps its stop-pending state.
    if (!control.stopRequested()) control.setState(ServiceState::Running);
    start();
    while (!control.waitForStop(period)) {
    }
    stop();
    lock.release();
    control.setState(ServiceState::Stopped);
    return 0;
}

void reportToConsole(bool error, const std::string& text) {
    // Both prefixes are six characters long, so substr(6, size - 7) drops the prefix and the
    // trailing newline for the journal message.
    std::string line = std::string(error ? "ERROR " : "INFO  ") + log::escapeControls(text, 4096) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    // Under systemd stderr is the journal already (JOURNAL_STREAM is set then).
    if (!std::getenv("JOURNAL_STREAM"))
        sd_journal_send("MESSAGE=%s", line.substr(6, line.size() - 7).c_str(), "PRIORITY=%d",
                        error ? LOG_ERR : LOG_INFO, nullptr);
}

// Raises the soft limit on open files to the hard limit. before and after stay equal when nothing
// changes or setrlimit fails.
FileLimit raiseFileLimit() {
    FileLimit r;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return r;
    r.before = r.after = static_cast<long long>(lim.rlim_cur);
    if (lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &lim) == 0) r.after = static_cast<long long>(lim.rlim_max);
    }
    return r;
}

// Any argument count other than one means Run. "-REGISTER" gives Register, while "/foo" gives
// Nothing.
ServiceCommand serviceCommand(const std::vector<std::string>& args) {
    if (args.size() != 1) return ServiceCommand::Run;
    const std::string& a = args[0];
    if (equalsNoCase(a, "/register") || equalsNoCase(a, "-register")) return ServiceCommand::Register;
    if (equalsNoCase(a, "/unregister") || equalsNoCase(a, "-unregister")) return ServiceCommand::Unregister;
    return ServiceCommand::Nothing;
}

void notifyReady() {
    // NOTIFY_SOCKET is set only when systemd waits for notifications, as with the Type=notify unit
    // written by unitText.
    if (std::getenv("NOTIFY_SOCKET")) sd_notify(0, "READY=1");
}

void notifyStopping() {
    if (std::getenv("NOTIFY_SOCKET")) sd_notify(0, "STOPPING=1");
}

}  // namespace platform

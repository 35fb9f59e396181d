#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

#ifdef ZVMG_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace platform {
namespace {

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Inside a quoted unit-file word: "\" and quotes are escaped, "%" is doubled so no specifier is expanded.
std::string quoteForUnit(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

std::string escapePercent(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

int systemctl(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), "systemctl");
    return runAndWait(args, output);
}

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
    return envOr("ZVMG_LOCK_DIR", "/run/lock");
}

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
      << "ExecStart=" << quoteForUnit(exePath) << "\n"
      << "WorkingDirectory=" << escapePercent(dir) << "\n";
    if (spec.killModeProcess) u << "KillMode=process\n";
    u << "\n"
      << "[Install]\n"
      << "WantedBy=multi-user.target\n";
    return u.str();
}

int registerUnit(const ServiceSpec& spec, const std::string& exePath, bool startNow) {
    if (exePath.empty() || exePath.find_first_of("\r\n") != std::string::npos) return -1;
    const std::string path = unitPath(spec.name);
    if (writeFileAtomically(path, unitText(spec, exePath), 0644) != 0) return -1;
    if (systemctl({"daemon-reload"}) != 0) return -2;
    std::vector<std::string> enable{"enable"};
    if (startNow) enable.push_back("--now");
    enable.push_back(spec.name + ".service");
    return systemctl(enable) == 0 ? 0 : -2;
}

std::string unitExecPath(const std::string& name) {
    std::ifstream in(unitPath(name));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("ExecStart=", 0) != 0) continue;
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

UnregisterResult unregisterUnit(const std::string& name, const UnregisterTimings& timings) {
    UnregisterResult r;
    const std::string unit = name + ".service";
    if (access(unitPath(name).c_str(), F_OK) != 0) return r;
    r.opened = true;

    r.stopAccepted = systemctl({"stop", "--no-block", unit}) == 0;
    if (r.stopAccepted) {
        sleepFor(timings.pollPeriod);
        for (int polls = 0;;) {
            std::string out;
            int rc = systemctl({"is-active", unit}, &out);
            out = trimmed(out);
            bool stopped = rc < 0 || out == "inactive" || out == "failed" || out == "unknown" || out.empty();
            if (stopped) break;
            sleepFor(timings.pollPeriod);
            if (++polls >= timings.maxPolls) {
                std::string exe = unitExecPath(name);
                if (!exe.empty()) killProcessByPath(exe);
                break;
            }
        }
    }
    int disabled = systemctl({"disable", unit});
    bool removed = std::remove(unitPath(name).c_str()) == 0;
    systemctl({"daemon-reload"});
    r.deleted = removed && disabled == 0;
    return r;
}

int InstanceLock::acquire() {
    if (fd_ >= 0) return 0;
    std::string path = joinPath(lockDir(), name_ + ".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        ZV_LOG_ERROR("cannot open the instance lock %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return 1;
    }
    fd_ = fd;
    return 0;
}

void InstanceLock::release() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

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
    thread_ = std::thread([this] { signalLoop(); });
}

void ServiceControl::stopSignalThread() {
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
        if (fds[1].revents) return;
        if (fds[0].revents) {
            signalfd_siginfo info{};
            if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                ZV_LOG_INFO("signal %u received, stopping", info.ssi_signo);
                requestStop();
            }
        }
    }
}

void ServiceControl::setState(ServiceState s) {
    state_.store(s);
    if (s == ServiceState::Running) notifyReady();
    if (s == ServiceState::StopPending) notifyStopping();
}

void ServiceControl::requestStop() {
    setState(ServiceState::StopPending);
    stopRequested_.stop();
}

bool ServiceControl::waitForStop(std::chrono::milliseconds period) {
    return stopRequested_.waitFor(period);
}

int runServiceBody(const ServiceSpec& spec, ServiceControl& control, const std::function<void()>& start,
                   const std::function<void()>& stop, std::chrono::milliseconds period) {
    control.setState(ServiceState::Running);
    InstanceLock lock(spec.lockName);
    if (lock.acquire() != 0) {
        control.setState(ServiceState::Stopped);
        return 1;
    }
    start();
    while (!control.waitForStop(period)) {
    }
    stop();
    lock.release();
    control.setState(ServiceState::Stopped);
    return 0;
}

ServiceCommand serviceCommand(const std::vector<std::string>& args) {
    if (args.size() != 1) return ServiceCommand::Run;
    const std::string& a = args[0];
    if (equalsNoCase(a, "/register") || equalsNoCase(a, "-register")) return ServiceCommand::Register;
    if (equalsNoCase(a, "/unregister") || equalsNoCase(a, "-unregister")) return ServiceCommand::Unregister;
    return ServiceCommand::Nothing;
}

void notifyReady() {
#ifdef ZVMG_HAVE_SYSTEMD
    if (std::getenv("NOTIFY_SOCKET")) sd_notify(0, "READY=1");
#endif
}

void notifyStopping() {
#ifdef ZVMG_HAVE_SYSTEMD
    if (std::getenv("NOTIFY_SOCKET")) sd_notify(0, "STOPPING=1");
#endif
}

}  // namespace platform

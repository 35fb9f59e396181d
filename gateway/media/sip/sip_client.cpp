#include "media/sip/sip_client.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process.h"
#include "platform/time.h"

namespace zvmg {

PortPool& PortPool::getInstance() {
    static PortPool pool;
    return pool;
}

int PortPool::getFreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the agent binds 127.0.0.1
    addr.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

SipClient::~SipClient() {
    kill();
}

std::vector<std::string> SipClient::commandLine(const std::string& agentPath) const {
    return {agentPath,    deviceId_,   sipAccount_, "-", sipDomain_, std::to_string(localPort_.load()),
            dstAccount1_, dstAccount2_};
}

namespace {

// A UDP socket bound to 127.0.0.1:port; -1 with errno set.
int bindLoopbackUdp(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
}

int boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port) : 0;
}

}  // namespace

int SipClient::launch(const std::string& agentPath) {
    if (localPort_.load() <= 0 || deviceId_.empty() || sipAccount_.empty() || agentPath.empty()) return -1;
    if (pid_.load() > 0) return -2;
    // The agent's port is bound here and handed over as its descriptor 3: what the gateway sends it
    // while it starts waits in the socket instead of being lost, and no other process can take the port
    // between the probe and the agent's start. A port taken meanwhile is replaced by a free one.
    int fd = bindLoopbackUdp(localPort_.load());
    if (fd < 0 && errno == EADDRINUSE) {
        fd = bindLoopbackUdp(0);
        if (fd >= 0) localPort_.store(boundPort(fd));
    }
    if (fd < 0) {
        lastError_ = errno;
        return -3;
    }
    platform::SpawnOptions opts;
    opts.logFailure = false;  // the manager logs once per streak of failures
    opts.feedStdin = true;
    opts.stdinText = sipPwd_ + "\n";
    opts.passFd = fd;
    platform::Child child = platform::spawn(commandLine(agentPath), opts);
    close(fd);
    if (child.pid <= 0) {
        lastError_ = child.error;
        return -3;
    }
    lastError_ = 0;
    pidfd_.store(platform::openPidfd(child.pid));
    pid_.store(child.pid);
    launchedAt_ = std::chrono::steady_clock::now();
    touchHeartbeat();
    return 0;
}

void SipClient::forget() {
    const int fd = pidfd_.exchange(-1);
    if (fd >= 0) close(fd);
    pid_.store(-1);
}

void SipClient::kill() {
    const pid_t pid = pid_.load();
    if (pid > 0) {
        if (::kill(pid, SIGTERM) == 0) {
            // The pidfd wakes at once when the agent ends, so a quick exit costs no polling delay.
            platform::Deadline grace(timings_.termGrace);
            while (!platform::reapChild(pid) && !grace.expired()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace.left());
                if (pidfd_.load() >= 0)
                    platform::waitReadable({pidfd_.load()}, std::min(left, std::chrono::milliseconds(100)));
                else
                    platform::sleepFor(std::chrono::milliseconds(10));
            }
        }
        if (!platform::reapChild(pid)) {
            ::kill(pid, SIGKILL);
            // After SIGKILL the process ends; waiting for it keeps no zombie behind.
            while (!platform::reapChild(pid)) {
                if (pidfd_.load() >= 0)
                    platform::waitReadable({pidfd_.load()}, std::chrono::milliseconds(100));
                else
                    platform::sleepFor(std::chrono::milliseconds(10));
            }
        }
        forget();
    }
    lastHeartbeatMs_.store(0);
}

bool SipClient::reapIfExited() {
    const pid_t pid = pid_.load();
    if (pid <= 0) return false;
    if (!platform::reapChild(pid)) return false;
    forget();
    lastHeartbeatMs_.store(0);
    return true;
}

void SipClient::touchHeartbeat() {
    lastHeartbeatMs_.store(std::max<std::int64_t>(1, platform::steadyMs()));
}

bool SipClient::isHeartbeatTimedOut() const {
    const std::int64_t last = lastHeartbeatMs_.load();
    if (last == 0) return true;
    return platform::steadyMs() - last > timings_.heartbeatTimeout.count();
}

std::chrono::steady_clock::duration SipClient::sinceLaunch() const {
    return std::chrono::steady_clock::now() - launchedAt_;
}

}  // namespace zvmg

#pragma once
// One SIP account and the agent process that serves it. The agent gets the account on its command
// line, except for the password, which it reads on its standard input ("-" stands in its place), so no
// other local user can read it from the process list.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zvmg {

// Probes free local UDP ports. A port is free when probed, not reserved: the agent binds it later.
class PortPool {
  public:
    static PortPool& getInstance();
    // A local UDP port that is free now, or 0.
    int getFreeUdpPort();
};

class SipClient {
  public:
    struct Timings {
        // An agent whose last heartbeat is older than this is restarted.
        std::chrono::milliseconds heartbeatTimeout{30000};
        // SIGTERM first; SIGKILL when the agent is still there after this.
        std::chrono::milliseconds termGrace{2000};
    };

    SipClient() = default;
    explicit SipClient(Timings timings) : timings_(timings) {}
    // Ends the agent.
    virtual ~SipClient();
    SipClient(const SipClient&) = delete;
    SipClient& operator=(const SipClient&) = delete;

    void setLocalPort(int port) { localPort_.store(port); }
    int getLocalPort() const { return localPort_.load(); }
    void setDeviceId(std::string v) { deviceId_ = std::move(v); }
    const std::string& getDeviceId() const { return deviceId_; }
    void setSipAccount(std::string v) { sipAccount_ = std::move(v); }
    void setSipPwd(std::string v) { sipPwd_ = std::move(v); }
    void setSipDomain(std::string v) { sipDomain_ = std::move(v); }
    void setDstAccount1(std::string v) { dstAccount1_ = std::move(v); }
    void setDstAccount2(std::string v) { dstAccount2_ = std::move(v); }

    // The agent's argument vector (program path first): the seven words with "-" for the password.
    std::vector<std::string> commandLine(const std::string& agentPath) const;

    // Starts the agent on its port, bound here and passed as the agent's descriptor 3 (another free port
    // when the port has been taken meanwhile). 0 started; -1 port, device id, account or path missing;
    // -2 already running; -3 the system refused (errno kept in lastError()).
    int launch(const std::string& agentPath);
    // Ends the agent, if one runs (SIGTERM, SIGKILL after the grace), reaps it, and zeroes the
    // heartbeat time.
    void kill();
    // The heartbeat time becomes now (monotonic clock).
    void touchHeartbeat();
    bool isHeartbeatTimedOut() const;

    // True once the running agent has ended by itself; it is then reaped and forgotten.
    bool reapIfExited();
    bool running() const { return pid_.load() > 0; }
    pid_t pid() const { return pid_.load(); }
    // Becomes readable when the agent ends; -1 without an agent.
    int exitFd() const { return pidfd_.load(); }
    // Time since the last launch.
    std::chrono::steady_clock::duration sinceLaunch() const;
    int lastError() const { return lastError_; }

  private:
    void forget();

    const Timings timings_{};
    std::atomic<int> localPort_{0};
    std::string deviceId_;
    std::string sipAccount_;
    std::string sipPwd_;
    std::string sipDomain_;
    std::string dstAccount1_;
    std::string dstAccount2_;
    std::atomic<pid_t> pid_{-1};
    std::atomic<int> pidfd_{-1};
    int lastError_ = 0;
    std::chrono::steady_clock::time_point launchedAt_{};
    // Steady-clock milliseconds of the launch or the last heartbeat; 0 for none.
    std::atomic<std::int64_t> lastHeartbeatMs_{0};
};

}  // namespace zvmg

#pragma once
// The media path to a client on the gateway's own network for one session id: plain UDP, one socket for
// video and, for talks, one for audio. The engine writes its own short SDP ("m=video <ip> <port>" and
// "m=audio <ip> <port>"), learns the client's ports from the client's SDP, sends the session's RTP to
// the client, hands the client's RTP back, answers heartbeats with "pong", and reports the session as
// timed out when no heartbeat came for more than 30 s. An engine has no thread of its own: its sockets
// and its heartbeat check run on one of the process's shared event loops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <netinet/in.h>

#include "core/transport/udp_socket.h"
#include "holepunch/holepunch.h"  // PEER_DATA_VIDEO, PEER_DATA_AUDIO
#include "platform/sync/log_throttle.h"
#include "platform/sync/mutex.h"
#include "platform/time.h"

struct event;

namespace zvmg {

class EventLoop;

class LocalPeerEngine : public IRecvNotify {
  public:
    // (sessionId, sdp, sdp length, destination ip, destination port, user)
    using SdpCallBack = void (*)(const char* sessionId, const char* sdp, int len, const char* destIp,
                                 int destPort, void* user);
    // (data, len, kind PEER_DATA_VIDEO or PEER_DATA_AUDIO, user)
    using DataCallBack = void (*)(const char* data, int len, int kind, void* user);
    // (sessionId, user)
    using TimeoutCallBack = void (*)(const char* sessionId, void* user);

    static constexpr int DEFAULT_PEER_PORT = 8995;

    struct Timings {
        // Time between two heartbeat checks.
        std::chrono::milliseconds checkPeriod{5000};
        // Silence after which the session is reported.
        std::chrono::milliseconds timeout{30000};
    };

    LocalPeerEngine();
    explicit LocalPeerEngine(Timings timings);
    // Stops as stopVideoTalk does.
    ~LocalPeerEngine() override;
    LocalPeerEngine(const LocalPeerEngine&) = delete;
    LocalPeerEngine& operator=(const LocalPeerEngine&) = delete;

    // The SIP agent port of a peer account, answered by the SIP account manager: below 0 when there
    // is no such account, 0 when its agent has no port yet. Set once at wiring time; without it every
    // SDP goes to DEFAULT_PEER_PORT.
    static void setSipPortLookup(std::function<int(const std::string& account)> lookup);
    // The SIP agent port of a peer account through that lookup; 0 when it has none.
    static int sipAgentPort(const std::string& account);
    // The lookup's own answer (below 0: no account; 0: an account without a port).
    static int sipAccountPort(const std::string& account);

    void setSdpCallBack(SdpCallBack cb, void* user);
    void setDataCallBack(DataCallBack cb, void* user);
    void setTimeoutCallBack(TimeoutCallBack cb, void* user);
    void setSessionId(const char* sessionId);
    void setPeerAccount(const char* account);
    // The client's address (dotted IPv4): media goes there, and only datagrams from it are served.
    void setRemoteIp(const char* ip);
    // Reads the client's "m=<video|audio> <address> <port>" lines. -1 for null or len below 1; else 0.
    int setRemoteSdp(const char* sdp, int len);

    // Opens the sockets, reports the local SDP through the SDP callback and starts the heartbeat check.
    // 0; -2 a socket cannot be opened; -3 a local address cannot be read; -4 already started (the
    // running sockets are kept). Sockets made before a failure are kept until stopVideoTalk; no SDP is
    // reported and no check started then.
    int reqVideoTalk(int mediaType);

    // type 3 (RTP audio) through the audio socket, 4 (RTP video) through the video socket. -1 when data is
    // null or shorter than an RTP header (12 bytes); otherwise 0 (also when nothing could be sent).
    int sendPacket(const char* data, int len, int type);
    // sendPacket for the packets of one frame, in one batch. -1 when one is null or shorter than an RTP
    // header (nothing sent); otherwise 0.
    int sendPackets(const UdpSocket::Datagram* packets, std::size_t count, int type);

    // One datagram from either socket.
    void recvNotify(char* data, int len, char* ip, int port) override;

    // Ends the heartbeat check and closes both sockets. Once it returns no callback runs. Harmless to
    // repeat, but not from two threads at once. May be called from inside the time-out callback; not
    // from the data callback.
    int stopVideoTalk();

    // For tests: what the engine reads and writes.
    int remoteVideoPort() const { return remoteVideoPort_.load(); }
    int remoteAudioPort() const { return remoteAudioPort_.load(); }
    std::string localSdp() const;

  private:
    static constexpr int kRtpAudio = 3;
    static constexpr int kRtpVideo = 4;
    static constexpr int kRtpHeader = 12;

    // Where RTP of one kind goes: the socket and the client's address, made once when the address or
    // port changes. Read under mu_ for the send itself, so a frame copies nothing and takes no
    // reference; the socket is one of the two owned below, released only after the target is cleared.
    struct Target {
        UdpSocket* socket = nullptr;
        sockaddr_in to{};
        bool valid = false;
    };

    void heartBeatCheck();
    void armHeartbeat() REQUIRES(mu_);
    int openSocket(bool video, const std::string& towardIp, std::shared_ptr<UdpSocket>* out) EXCLUDES(mu_);
    std::string remoteIp() const EXCLUDES(mu_);
    void refreshTargets() REQUIRES(mu_);
    const Target* mediaTarget(int type) const REQUIRES(mu_);

    const Timings timings_;

    std::atomic<int> remoteAudioPort_{0};
    std::atomic<int> remoteVideoPort_{0};
    mutable platform::Mutex mu_;
    std::string remoteIp_ GUARDED_BY(mu_);
    std::string sessionId_ GUARDED_BY(mu_);
    std::string peerAccount_ GUARDED_BY(mu_);
    std::string localSdp_ GUARDED_BY(mu_);
    std::shared_ptr<UdpSocket> audioSocket_ GUARDED_BY(mu_);
    std::shared_ptr<UdpSocket> videoSocket_ GUARDED_BY(mu_);
    Target audioTarget_ GUARDED_BY(mu_);
    Target videoTarget_ GUARDED_BY(mu_);
    int mediaType_ GUARDED_BY(mu_) = 0;

    SdpCallBack sdpCb_ GUARDED_BY(mu_) = nullptr;
    void* sdpUser_ GUARDED_BY(mu_) = nullptr;
    DataCallBack dataCb_ GUARDED_BY(mu_) = nullptr;
    void* dataUser_ GUARDED_BY(mu_) = nullptr;
    TimeoutCallBack timeoutCb_ GUARDED_BY(mu_) = nullptr;
    void* timeoutUser_ GUARDED_BY(mu_) = nullptr;

    platform::LogThrottle foreignLog_;
    std::atomic<std::uint64_t> foreignDrops_{0};

    // Steady-clock milliseconds of the last heartbeat; 0 = none yet.
    std::atomic<std::int64_t> lastHeartbeatMs_{0};
    // The loop of the sockets and of the heartbeat check, chosen at the first start.
    EventLoop* loop_ GUARDED_BY(mu_) = nullptr;
    event* heartbeat_ GUARDED_BY(mu_) = nullptr;
    std::atomic<bool> stopping_{false};
};

}  // namespace zvmg

#pragma once
// The media path to a client on the gateway's own network for one session id: plain UDP, one socket for
// video and, for talks, one for audio. The engine writes its own short SDP ("m=video <ip> <port>" and
// "m=audio <ip> <port>"), learns the client's ports from the client's SDP, sends the session's RTP to
// the client, hands the client's RTP back, answers heartbeats with "pong", and reports the session as
// timed out when no heartbeat came for more than 30 s.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/log_throttle.h"
#include "core/transport/udp_socket.h"
#include "holepunch/holepunch.h"  // PEER_DATA_VIDEO, PEER_DATA_AUDIO
#include "platform/time.h"

namespace zvmg {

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
        // Longest wait of the heartbeat thread between two checks.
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

    // The SIP agent port of a peer account (0 or less: none), answered by the SIP account manager;
    // set once at wiring time. Without it every SDP goes to DEFAULT_PEER_PORT.
    static void setSipPortLookup(std::function<int(const std::string& account)> lookup);

    void setSdpCallBack(SdpCallBack cb, void* user);
    void setDataCallBack(DataCallBack cb, void* user);
    void setTimeoutCallBack(TimeoutCallBack cb, void* user);
    void setSessionId(const char* sessionId);
    void setPeerAccount(const char* account);
    // The client's address (dotted IPv4): media goes there, and only datagrams from it are served.
    void setRemoteIp(const char* ip);
    // Reads the client's "m=<video|audio> <address> <port>" lines. -1 for null or len below 1; else 0.
    int setRemoteSdp(const char* sdp, int len);

    // Opens the sockets, reports the local SDP through the SDP callback and starts the heartbeat thread.
    // 0; -2 a socket cannot be opened; -3 a local address cannot be read; -4 already started (the
    // running sockets are kept). Sockets made before a failure are kept until stopVideoTalk; no SDP is
    // reported and no thread started then.
    int reqVideoTalk(int mediaType);

    // type 3 (RTP audio) through the audio socket, 4 (RTP video) through the video socket. -1 when data is
    // null or shorter than an RTP header (12 bytes); otherwise 0 (also when nothing could be sent).
    int sendPacket(const char* data, int len, int type);
    // sendPacket for the packets of one frame, in one batch. -1 when one is null or shorter than an RTP
    // header (nothing sent); otherwise 0.
    int sendPackets(const UdpSocket::Datagram* packets, std::size_t count, int type);

    // One datagram from either socket.
    void recvNotify(char* data, int len, char* ip, int port) override;

    // Ends the heartbeat thread and closes both sockets. Once it returns no callback runs. Harmless to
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

    void heartBeatCheck();
    int openSocket(bool video, const std::string& towardIp, std::shared_ptr<UdpSocket>* out);
    std::string remoteIp() const;
    // The socket and the client's port for RTP of a type (3 or 4), with the client's address.
    std::shared_ptr<UdpSocket> mediaTarget(int type, std::string& ip, int& port) const;

    const Timings timings_;

    std::atomic<int> remoteAudioPort_{0};
    std::atomic<int> remoteVideoPort_{0};
    mutable std::mutex mu_;  // the texts, the SDP and the sockets below
    std::string remoteIp_;
    std::string sessionId_;
    std::string peerAccount_;
    std::string localSdp_;
    std::shared_ptr<UdpSocket> audioSocket_;
    std::shared_ptr<UdpSocket> videoSocket_;
    int mediaType_ = 0;

    SdpCallBack sdpCb_ = nullptr;
    void* sdpUser_ = nullptr;
    DataCallBack dataCb_ = nullptr;
    void* dataUser_ = nullptr;
    TimeoutCallBack timeoutCb_ = nullptr;
    void* timeoutUser_ = nullptr;

    LogThrottle foreignLog_;
    std::atomic<std::uint64_t> foreignDrops_{0};

    // Steady-clock milliseconds of the last heartbeat; 0 = none yet.
    std::atomic<std::int64_t> lastHeartbeatMs_{0};
    platform::StopSignal stop_;
    std::thread heartbeatThread_;
};

}  // namespace zvmg

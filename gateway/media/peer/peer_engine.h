#pragma once
// The media path to one internet client for one session id: an ICE media session of the NAT-traversal
// library with the STUN and TURN servers of the stored parameters. It reports the local SDP, the
// client's media and the failure of the session through three callbacks with a user pointer, feeds
// the library the client's SDP and sends the session's RTP packets.

#include <memory>
#include <string>

#include "core/database/param_manager.h"
#include "holepunch/holepunch.h"
#include "platform/sync/mutex.h"

namespace zvmg {

class PeerEngine {
  public:
    // (sessionId, sdp, sdp length, user): the local SDP is ready.
    using SdpCallBack = void (*)(const char* sessionId, const char* sdp, int len, void* user);
    // (sessionId, user): the session failed; called at most once.
    using StopCallBack = void (*)(const char* sessionId, void* user);
    // (data, len, kind PEER_DATA_VIDEO or PEER_DATA_AUDIO, user): one packet from the client.
    using DataCallBack = void (*)(const char* data, int len, int kind, void* user);

    PeerEngine() = default;
    // Stops the session when the owner has not.
    ~PeerEngine();
    PeerEngine(const PeerEngine&) = delete;
    PeerEngine& operator=(const PeerEngine&) = delete;

    void setSdpCallBack(SdpCallBack cb, void* user);
    void setStopCallBack(StopCallBack cb, void* user);
    void setDataCallBack(DataCallBack cb, void* user);
    void setSessionId(const char* sessionId);

    // Starts the ICE session with the STUN and TURN servers of the tb_param row ("host[:port]"; empty:
    // not used); mediaType 1 video only (live view), 2 video and audio (talk). 0; -1 the row cannot
    // be read; -3 the library refused the session; -4 a session is already running.
    int reqPeerHole(int mediaType);

    // Keeps a copy of the client's SDP and hands it to the library as soon as the local SDP exists as
    // well. -1 for null, len not above 0 or no session; 0 otherwise.
    int setRemoteSdp(const char* sdp, int len);

    // One state report of the library.
    void dealIceState(int state, char* sdp, int len);
    static void onIceState(int state, void* user, char* sdp, int len);
    static void onRecvData(const char* data, int len, int kind, void* user);

    // type 3 audio, 4 video (the sequence number read from the packet). -1 for null, shorter than an
    // RTP header (12 bytes) or no session; 0 otherwise (also for another type, which sends nothing).
    int sendPacket(const char* rtp, int len, int type, int marker);
    // sendPacket for the packets of one frame, handed to the library as one batch. -1 when one is null
    // or shorter than an RTP header (nothing sent) or there is no session; 0 otherwise.
    int sendPackets(const PeerPacket* packets, int count, int type);

    // Ends the library session. Once it returns no callback of this engine runs.
    void stopPeerHole();

    int handle() const EXCLUDES(mu_);

  private:
    static constexpr int kRtpAudio = 3;
    static constexpr int kRtpVideo = 4;
    static constexpr int kRtpHeader = 12;

    mutable platform::Mutex mu_;
    SdpCallBack sdpCb_ GUARDED_BY(mu_) = nullptr;
    void* sdpUser_ GUARDED_BY(mu_) = nullptr;
    StopCallBack stopCb_ GUARDED_BY(mu_) = nullptr;
    void* stopUser_ GUARDED_BY(mu_) = nullptr;
    DataCallBack dataCb_ GUARDED_BY(mu_) = nullptr;
    void* dataUser_ GUARDED_BY(mu_) = nullptr;
    std::string sessionId_ GUARDED_BY(mu_);
    int handle_ GUARDED_BY(mu_) = 0;
    int mediaType_ GUARDED_BY(mu_) = 0;
    bool stopped_ GUARDED_BY(mu_) = false;
    // Made by the first reqPeerHole; only the owner's thread (reqPeerHole, deletion) touches it.
    std::unique_ptr<ParamTablePo> params_;
    // The client's SDP until it is handed over; handed over once the local SDP exists.
    std::string remoteSdp_ GUARDED_BY(mu_);
    bool remoteSdpPending_ GUARDED_BY(mu_) = false;
    bool localSdpReady_ GUARDED_BY(mu_) = false;
};

}  // namespace zvmg

/*
 * Runs one ICE media session of the NAT-traversal library per engine and passes its reports on to
 * the owner. reqPeerHole reads the STUN and TURN settings from the shared parameter table, opens
 * the library session and stores its handle. The library's reports come back through onIceState to
 * dealIceState, which hands a waiting client SDP to the library once the local SDP is gathered,
 * then reports the local SDP or the failure. Every field under mu_ is copied out under the lock,
 * and callbacks and library calls run after it is released. stopPeerHole sets stopped_ before
 * ending the session, so later SDP, failure and data reports are ignored.
 */
#include "media/peer/peer_engine.h"

#include "core/config.h"
#include "platform/log.h"

namespace zvmg {

namespace {

// One access object for every session, kept for the process. A connection per session would leave a
// descriptor behind each time: SQLite defers closing a file while another connection of the process
// holds a lock on it, and the gateway's long-lived connections always do.
ParamTableDao& sessionParamTable() {
    // Allocated with new and never deleted, so the object outlives every engine and is not
    // destroyed at process exit.
    static auto* table = new ParamTableDao();
    return *table;
}

}  // namespace

PeerEngine::~PeerEngine() {
    stopPeerHole();
}

void PeerEngine::setSdpCallBack(SdpCallBack cb, void* user) {
    platform::MutexLock lock(mu_);
    sdpCb_ = cb;
    sdpUser_ = user;
}

void PeerEngine::setStopCallBack(StopCallBack cb, void* user) {
    platform::MutexLock lock(mu_);
    stopCb_ = cb;
    stopUser_ = user;
}

void PeerEngine::setDataCallBack(DataCallBack cb, void* user) {
    platform::MutexLock lock(mu_);
    dataCb_ = cb;
    dataUser_ = user;
}

void PeerEngine::setSessionId(const char* sessionId) {
    if (!sessionId) return;
    platform::MutexLock lock(mu_);
    sessionId_ = sessionId;
}

int PeerEngine::handle() const {
    platform::MutexLock lock(mu_);
    return handle_;
}

int PeerEngine::reqPeerHole(int mediaType) {
    {
        platform::MutexLock lock(mu_);
        // The lock is released again before the database read and the library call; a second start
        // leaves the running session as it is.
        if (handle_ != 0) {
            ZV_LOG_ERROR("reqPeerHole: session %s already has ICE session %d", sessionId_.c_str(), handle_);
            return -4;
        }
    }
    // The parameter object is made once and reused by every later start of this engine.
    if (!params_) params_ = std::make_unique<ParamTablePo>();
    // The row is read afresh for every session.
    if (sessionParamTable().selectRecord(params_.get()) != 0) {
        ZV_LOG_ERROR("reqPeerHole: server parameters cannot be read");
        return -1;
    }
    const std::string stun = params_->getStunServerAddr();
    const std::string turnAddr = params_->getTurnServerAddr();
    const std::string turnUser = params_->getTurnServerUser();
    const std::string turnPwd = params_->getTurnServerPwd();
    if (mustTurn() == 1) setMustTrun();
    // this is the user pointer that onIceState and onRecvData cast back to route reports to this
    // engine; a returned handle of 0 means the library refused the session.
    int handle = reqMediaTalk(mediaType, 1, stun.c_str(), turnAddr.c_str(), turnUser.c_str(), turnPwd.c_str(),
                              &PeerEngine::onIceState, this);
    if (handle == 0) {
        ZV_LOG_INFO("%s %d : reqMediaTalk failed m_iHolePunchId = 0", "PeerEngine::reqPeerHole", __LINE__);
        return -3;
    }
    {
        // Stored only after the library accepted; clearing stopped_ lets reports be served again
        // after an earlier stopPeerHole.
        platform::MutexLock lock(mu_);
        handle_ = handle;
        mediaType_ = mediaType;
        stopped_ = false;
    }
    // A video-only session receives no media from the client.
    if (mediaType == 2) setRecvDataCallBack(handle, &PeerEngine::onRecvData, this);
    return 0;
}

int PeerEngine::setRemoteSdp(const char* sdp, int len) {
    if (!sdp || len <= 0) return -1;
    std::string handOver;
    int handle;
    {
        platform::MutexLock lock(mu_);
        if (handle_ == 0) return -1;
        handle = handle_;
        remoteSdp_.assign(sdp, static_cast<size_t>(len));
        // A later call replaces the stored copy. While the local SDP is missing, the copy is
        // marked pending and dealIceState hands it over.
        remoteSdpPending_ = !localSdpReady_;
        // The library may have gathered before the client's SDP arrived: hand it over at once then.
        if (localSdpReady_) handOver = remoteSdp_;
    }
    // The library call works on a local copy and is made after mu_ is released.
    if (!handOver.empty()) inputRemoteSdp(handle, handOver.data(), static_cast<int>(handOver.size()));
    return 0;
}

void PeerEngine::onIceState(int state, void* user, char* sdp, int len) {
    // A report without a user pointer is ignored.
    if (user) static_cast<PeerEngine*>(user)->dealIceState(state, sdp, len);
}

void PeerEngine::dealIceState(int state, char* sdp, int len) {
    switch (state) {
        case ICE_STATE_INIT_SUCCESS:
            ZV_LOG_INFO("ice init sucess.");
            return;
        case ICE_STATE_GET_SDP_SUCCESS: {
            ZV_LOG_INFO("ICE_STATE_GET_SDP_SUCCESS.");
            std::string handOver, sessionId;
            int handle;
            SdpCallBack cb;
            void* user;
            {
                platform::MutexLock lock(mu_);
                // After stopPeerHole the report is dropped and localSdpReady_ stays false.
                if (stopped_) return;
                localSdpReady_ = true;
                if (remoteSdpPending_) {
                    handOver = remoteSdp_;
                    // Clearing the flag means the client SDP reaches the library once, either here
                    // or in setRemoteSdp, never both.
                    remoteSdpPending_ = false;
                }
                handle = handle_;
                cb = sdpCb_;
                user = sdpUser_;
                sessionId = sessionId_;
            }
            // The library holds both SDPs before the owner answers the client.
            if (!handOver.empty() && handle != 0)
                inputRemoteSdp(handle, handOver.data(), static_cast<int>(handOver.size()));
            // The owner is told only when the library supplied a non-empty SDP and a callback is
            // set.
            if (sdp && len > 0 && cb) cb(sessionId.c_str(), sdp, len, user);
            return;
        }
        case ICE_NEGO_SUCCESS:
            ZV_LOG_INFO("ICE_NEGO_SUCCESS.");
            return;
        case ICE_STATE_INIT_FAIL:
        case ICE_NEGO_FAIL:
        case ICE_HEAT_BEAT_TIMEOUT: {
            const char* name = state == ICE_STATE_INIT_FAIL ? "ICE_STATE_INIT_FAIL"
                               : state == ICE_NEGO_FAIL     ? "ICE_NEGO_FAIL"
                                                            : "ICE_HEAT_BEAT_TIMEOUT";
            ZV_LOG_INFO("%s.", name);
            StopCallBack cb;
            void* user;
            std::string sessionId;
            {
                // Cleared at its first call, so a second failure report calls nothing.
                platform::MutexLock lock(mu_);
                if (stopped_) return;
                cb = stopCb_;
                user = stopUser_;
                stopCb_ = nullptr;
                sessionId = sessionId_;
            }
            if (!cb) return;
            if (state != ICE_NEGO_FAIL)
                ZV_LOG_INFO("%s. Send Stop Msg. sessionID = %s", name, sessionId.c_str());
            cb(sessionId.c_str(), user);
            return;
        }
        default:
            return;
    }
}

void PeerEngine::onRecvData(const char* data, int len, int kind, void* user) {
    // Null user, null data or an empty packet are dropped before the lock is taken.
    if (!user || !data || len <= 0) return;
    auto* self = static_cast<PeerEngine*>(user);
    DataCallBack cb;
    void* cbUser;
    {
        platform::MutexLock lock(self->mu_);
        if (self->stopped_) return;
        cb = self->dataCb_;
        cbUser = self->dataUser_;
    }
    if (cb) cb(data, len, kind, cbUser);
}

int PeerEngine::sendPacket(const char* rtp, int len, int type, int marker) {
    if (!rtp || len < kRtpHeader) return -1;
    int handle = this->handle();
    if (handle == 0) return -1;
    // The sequence number is bytes 2 and 3 of the RTP header, big-endian: bytes 0x01 0x2C give
    // 300.
    auto seq = static_cast<std::uint16_t>((static_cast<unsigned char>(rtp[2]) << 8) |
                                          static_cast<unsigned char>(rtp[3]));
    // Any type other than 3 or 4 sends nothing and still returns 0.
    if (type == kRtpAudio)
        sendAudioPacket(handle, rtp, len, seq);
    else if (type == kRtpVideo)
        sendVideoPacket(handle, rtp, len, seq, static_cast<std::uint8_t>(marker & 0xff));
    return 0;
}

int PeerEngine::sendPackets(const PeerPacket* packets, int count, int type) {
    // Every packet is checked before anything is sent, so one bad packet sends none; count 0
    // passes and sends nothing.
    if (!packets || count < 0) return -1;
    for (int k = 0; k < count; ++k)
        if (!packets[k].data || packets[k].len < kRtpHeader) return -1;
    int handle = this->handle();
    if (handle == 0) return -1;
    if (count > 0 && (type == kRtpAudio || type == kRtpVideo))
        ::sendPackets(handle, type == kRtpAudio ? PEER_DATA_AUDIO : PEER_DATA_VIDEO, packets, count);
    return 0;
}

void PeerEngine::stopPeerHole() {
    int handle;
    {
        platform::MutexLock lock(mu_);
        // Resetting the SDP flags makes the next session wait for its own local SDP. A repeated
        // call finds handle 0 and calls the library no more.
        handle = handle_;
        handle_ = 0;
        stopped_ = true;
        remoteSdpPending_ = false;
        localSdpReady_ = false;
    }
    if (handle != 0) stopMediaTalk(handle);
}

}  // namespace zvmg

#include "media/peer/local_peer_engine.h"

#include <arpa/inet.h>
#include <event2/event.h>

#include <charconv>
#include <cstring>

#include "core/transport/event_loop.h"
#include "platform/log.h"
#include "platform/sync/trampoline.h"

namespace zvmg {

namespace {

constexpr std::size_t kMaxIpText = 23;
constexpr std::size_t kMaxIdText = 63;

platform::Mutex g_lookupMutex;
std::function<int(const std::string&)> g_sipPortLookup GUARDED_BY(g_lookupMutex);

int sipPortOf(const std::string& account) {
    std::function<int(const std::string&)> lookup;
    {
        platform::MutexLock lock(g_lookupMutex);
        lookup = g_sipPortLookup;
    }
    return lookup ? lookup(account) : -1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Reads "m=<name> <address> <port>" (the address is not used). False when the line does not match.
bool parseMediaLine(std::string_view line, std::string_view* name, int* port) {
    if (line.substr(0, 2) != "m=") return false;
    size_t pos = 2;
    auto token = [&](std::string_view* out) {
        while (pos < line.size() && isBlank(line[pos])) ++pos;
        size_t start = pos;
        while (pos < line.size() && !isBlank(line[pos])) ++pos;
        *out = line.substr(start, pos - start);
        return !out->empty() && out->size() <= kMaxIpText;
    };
    std::string_view media, address;
    if (!token(&media) || !token(&address)) return false;
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    if (pos < line.size() && line[pos] == '+') ++pos;
    int value = 0;
    auto [end, ec] = std::from_chars(line.data() + pos, line.data() + line.size(), value);
    if (ec != std::errc() || end == line.data() + pos) return false;
    *name = media;
    *port = value;
    return true;
}

}  // namespace

LocalPeerEngine::LocalPeerEngine() : LocalPeerEngine(Timings{}) {}

LocalPeerEngine::LocalPeerEngine(Timings timings) : timings_(timings) {}

LocalPeerEngine::~LocalPeerEngine() {
    stopVideoTalk();
}

void LocalPeerEngine::setSipPortLookup(std::function<int(const std::string&)> lookup) {
    platform::MutexLock lock(g_lookupMutex);
    g_sipPortLookup = std::move(lookup);
}

int LocalPeerEngine::sipAgentPort(const std::string& account) {
    const int port = sipAccountPort(account);
    return port > 0 ? port : 0;
}

int LocalPeerEngine::sipAccountPort(const std::string& account) {
    return account.empty() ? -1 : sipPortOf(account);
}

void LocalPeerEngine::setSdpCallBack(SdpCallBack cb, void* user) {
    platform::MutexLock lock(mu_);
    sdpCb_ = cb;
    sdpUser_ = user;
}

void LocalPeerEngine::setDataCallBack(DataCallBack cb, void* user) {
    platform::MutexLock lock(mu_);
    dataCb_ = cb;
    dataUser_ = user;
}

void LocalPeerEngine::setTimeoutCallBack(TimeoutCallBack cb, void* user) {
    platform::MutexLock lock(mu_);
    timeoutCb_ = cb;
    timeoutUser_ = user;
}

void LocalPeerEngine::setSessionId(const char* sessionId) {
    if (!sessionId) return;
    platform::MutexLock lock(mu_);
    sessionId_ = sessionId;
}

void LocalPeerEngine::setPeerAccount(const char* account) {
    if (!account) return;
    if (std::strlen(account) > kMaxIdText) {
        ZV_LOG_ERROR("peer account of %zu characters refused", std::strlen(account));
        return;
    }
    platform::MutexLock lock(mu_);
    peerAccount_ = account;
}

void LocalPeerEngine::setRemoteIp(const char* ip) {
    if (!ip || !*ip) return;
    if (std::strlen(ip) > kMaxIpText) {
        ZV_LOG_ERROR("remote address of %zu characters refused", std::strlen(ip));
        return;
    }
    platform::MutexLock lock(mu_);
    remoteIp_ = ip;
    refreshTargets();
}

std::string LocalPeerEngine::remoteIp() const {
    platform::MutexLock lock(mu_);
    return remoteIp_;
}

std::string LocalPeerEngine::localSdp() const {
    platform::MutexLock lock(mu_);
    return localSdp_;
}

int LocalPeerEngine::setRemoteSdp(const char* sdp, int len) {
    if (!sdp || len < 1) return -1;
    // The given bytes up to the first zero byte; a last line without line feed still counts.
    std::string_view text(sdp, strnlen(sdp, static_cast<size_t>(len)));
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view name;
        int port = 0;
        if (parseMediaLine(text.substr(pos, end - pos), &name, &port)) {
            if (name == "video")
                remoteVideoPort_ = port;
            else if (name == "audio")
                remoteAudioPort_ = port;
        }
        pos = end + 1;
    }
    platform::MutexLock lock(mu_);
    refreshTargets();
    return 0;
}

void LocalPeerEngine::refreshTargets() {
    // A port the client's SDP did not name stays 0: nothing of that kind is sent.
    in_addr ip{};
    const bool haveIp = inet_pton(AF_INET, remoteIp_.c_str(), &ip) == 1;
    auto make = [haveIp, ip](const std::shared_ptr<UdpSocket>& socket, int port) {
        Target t;
        t.socket = socket.get();
        t.to.sin_family = AF_INET;
        t.to.sin_addr = ip;
        t.valid = socket && haveIp && port > 0 && port <= 65535;
        t.to.sin_port = htons(static_cast<std::uint16_t>(t.valid ? port : 0));
        return t;
    };
    videoTarget_ = make(videoSocket_, remoteVideoPort_.load());
    audioTarget_ = make(audioSocket_, remoteAudioPort_.load());
}

int LocalPeerEngine::openSocket(bool video, const std::string& towardIp, std::shared_ptr<UdpSocket>* out) {
    // Media is sent at once on the caller's thread; receive and what a full socket buffer made wait
    // run on the engine's shared loop, so a viewer costs no thread.
    UdpSocket::Options options;
    {
        platform::MutexLock lock(mu_);
        options.loop = loop_;
    }
    auto socket = std::make_shared<UdpSocket>(options);
    {
        // Kept from here on, also when a later step fails, until stopVideoTalk.
        platform::MutexLock lock(mu_);
        (video ? videoSocket_ : audioSocket_) = socket;
    }
    *out = socket;
    if (socket->open(nullptr, 0) != 0) return -2;
    // The address the kernel uses toward the requester is the one the requester can reach.
    if (socket->getLocalAddress(towardIp) != 0) return -3;
    socket->setRecvNotify(this);
    return 0;
}

int LocalPeerEngine::reqVideoTalk(int mediaType) {
    std::string toward;
    {
        platform::MutexLock lock(mu_);
        if (videoSocket_ || audioSocket_) {
            ZV_LOG_ERROR("reqVideoTalk: session %s is already started", sessionId_.c_str());
            return -4;
        }
        mediaType_ = mediaType;
        toward = remoteIp_;
        if (!loop_) loop_ = &EventLoop::shared();
        stopping_ = false;
    }
    std::string sdp;
    if (mediaType == 1 || mediaType == 2) {
        std::shared_ptr<UdpSocket> video, audio;
        if (int rc = openSocket(true, toward, &video); rc != 0) return rc;
        sdp = "m=video " + video->getLocalIp() + " " + std::to_string(video->getLocalPort());
        if (mediaType == 2) {
            if (int rc = openSocket(false, toward, &audio); rc != 0) return rc;
            sdp += "\nm=audio " + audio->getLocalIp() + " " + std::to_string(audio->getLocalPort());
        } else {
            ZV_LOG_INFO("Get Local SDP = %s", sdp.c_str());
        }
        platform::MutexLock lock(mu_);
        refreshTargets();
    }

    SdpCallBack cb = nullptr;
    void* user = nullptr;
    std::string sessionId, account, destIp;
    {
        platform::MutexLock lock(mu_);
        localSdp_ = sdp;
        if (!sdp.empty()) {
            cb = sdpCb_;
            user = sdpUser_;
        }
        sessionId = sessionId_;
        account = peerAccount_;
        destIp = remoteIp_;
    }
    if (cb) {
        const int agent = sipAgentPort(account);
        const int port = agent > 0 ? agent : DEFAULT_PEER_PORT;
        cb(sessionId.c_str(), sdp.c_str(), static_cast<int>(sdp.size()), destIp.c_str(), port, user);
    }
    {
        platform::MutexLock lock(mu_);
        if (!heartbeat_ && loop_) {
            const auto check =
                platform::trampoline<&LocalPeerEngine::heartBeatCheck, event_callback_fn>(this);
            heartbeat_ = evtimer_new(loop_->base(), check.fn, check.user);
            armHeartbeat();
        }
    }
    return 0;
}

void LocalPeerEngine::armHeartbeat() {
    if (!heartbeat_) return;
    const auto ms = timings_.checkPeriod.count();
    timeval period{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    evtimer_add(heartbeat_, &period);
}

const LocalPeerEngine::Target* LocalPeerEngine::mediaTarget(int type) const {
    const Target* t = type == kRtpAudio ? &audioTarget_ : type == kRtpVideo ? &videoTarget_ : nullptr;
    return t && t->valid ? t : nullptr;
}

int LocalPeerEngine::sendPacket(const char* data, int len, int type) {
    if (!data || len < kRtpHeader) return -1;
    // Media goes out on the caller's thread: a fan-out to many viewers wakes no thread per viewer. The
    // lock is held for the send: a stop waits for it rather than the send holding the socket.
    platform::MutexLock lock(mu_);
    if (const Target* t = mediaTarget(type)) t->socket->sendNowTo(data, len, t->to);
    return 0;
}

int LocalPeerEngine::sendPackets(const UdpSocket::Datagram* packets, std::size_t count, int type) {
    if (!packets) return -1;
    for (std::size_t k = 0; k < count; ++k) {
        if (!packets[k].data || packets[k].len < kRtpHeader) return -1;
    }
    if (count == 0) return 0;
    platform::MutexLock lock(mu_);
    if (const Target* t = mediaTarget(type)) t->socket->sendBatchNowTo(packets, count, t->to);
    return 0;
}

void LocalPeerEngine::recvNotify(char* data, int len, char* ip, int port) {
    if (!data || len <= 0 || !ip) return;
    std::string remote;
    DataCallBack cb;
    void* user;
    std::shared_ptr<UdpSocket> video;
    {
        platform::MutexLock lock(mu_);
        remote = remoteIp_;
        cb = dataCb_;
        user = dataUser_;
        video = videoSocket_;
    }
    // Only the client's own address is served.
    if (remote.empty() || remote != ip) {
        ++foreignDrops_;
        std::uint64_t held = 0;
        if (foreignLog_.allow(held))
            ZV_LOG_INFO("datagram from %s:%d dropped, not the client's address (%llu more held back)", ip,
                        port, static_cast<unsigned long long>(held));
        return;
    }
    if (cb && port == remoteAudioPort_.load()) {
        cb(data, len, PEER_DATA_AUDIO, user);
        return;
    }
    if (cb && port == remoteVideoPort_.load() && len > kRtpHeader) {
        cb(data, len, PEER_DATA_VIDEO, user);
        return;
    }
    // Anything else from the client is a heartbeat; media does not count as one.
    if (video) video->sendData("pong", 4, ip, port);
    lastHeartbeatMs_ = std::max<std::int64_t>(1, platform::steadyMs());
}

void LocalPeerEngine::heartBeatCheck() {
    // On the shared loop, one check per period; the timer is armed again unless the session ended.
    if (stopping_) return;
    std::int64_t now = std::max<std::int64_t>(1, platform::steadyMs());
    std::int64_t last = lastHeartbeatMs_.load();
    TimeoutCallBack cb = nullptr;
    void* user = nullptr;
    std::string sessionId;
    {
        platform::MutexLock lock(mu_);
        if (last == 0) {
            // The silence is counted from the first check.
            lastHeartbeatMs_.compare_exchange_strong(last, now);
            armHeartbeat();
            return;
        }
        if (now - last <= timings_.timeout.count() || !timeoutCb_) {
            armHeartbeat();
            return;
        }
        cb = timeoutCb_;
        user = timeoutUser_;
        sessionId = sessionId_;
    }
    ZV_LOG_INFO("Local Heart Beat Timeout, sessionId = %s", sessionId.c_str());
    cb(sessionId.c_str(), user);  // reported once; the engine may be gone now
}

int LocalPeerEngine::stopVideoTalk() {
    stopping_ = true;
    event* heartbeat = nullptr;
    {
        platform::MutexLock lock(mu_);
        heartbeat = heartbeat_;
        heartbeat_ = nullptr;
    }
    if (heartbeat) {
        // Waits for a check running on the loop (not when called from inside it, the time-out
        // callback); the second removal takes a timer that check armed again.
        event_del(heartbeat);
        event_del(heartbeat);
        event_free(heartbeat);
    }
    std::shared_ptr<UdpSocket> audio, video;
    {
        platform::MutexLock lock(mu_);
        audio = std::move(audioSocket_);
        video = std::move(videoSocket_);
        audioTarget_ = Target{};
        videoTarget_ = Target{};
    }
    // No datagram reaches this engine once its receiver is cleared, even while a sender still holds
    // the socket.
    if (audio) audio->setRecvNotify(nullptr);
    if (video) video->setRecvNotify(nullptr);
    audio.reset();
    video.reset();
    return 0;
}

}  // namespace zvmg

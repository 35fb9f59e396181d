#include "media/session/base_media_talk.h"

#include <cctype>

#include "core/messages/json_writer.h"
#include "platform/log.h"
#include "platform/redact.h"

namespace zvmg {
namespace {

std::atomic<int> g_defaultPeerPort{LocalPeerEngine::DEFAULT_PEER_PORT};
std::mutex g_talkLookupMutex;
std::function<std::string(const std::string&)> g_talkDeviceIp;

// The packets of the frame this thread is packing, kept for the local engines. Reused: a frame
// allocates nothing once the buffers have grown to the stream's largest frame.
struct FrameBatch {
    const void* owner = nullptr;  // the session packing now; null between frames
    int type = 0;
    std::vector<char> bytes;
    std::vector<std::pair<std::size_t, int>> packets;  // offset in bytes, length
    std::vector<UdpSocket::Datagram> views;
};
thread_local FrameBatch t_frameBatch;

void keepPacket(FrameBatch& batch, const char* rtp, int len, int type) {
    batch.type = type;
    batch.packets.emplace_back(batch.bytes.size(), len);
    batch.bytes.insert(batch.bytes.end(), rtp, rtp + len);
}

void sendBatch(const std::vector<std::shared_ptr<LocalPeerEngine>>& locals, FrameBatch& batch) {
    if (batch.packets.empty()) return;
    batch.views.clear();
    for (const auto& [offset, len] : batch.packets) batch.views.push_back({batch.bytes.data() + offset, len});
    for (const auto& e : locals) e->sendPackets(batch.views.data(), batch.views.size(), batch.type);
}

void member(std::string& out, const char* key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    appendJsonString(out, value);
}

// From "msgId" to the opening of "data"; shared by the answer and the gateway's own request.
std::string head(const JsonObject& req, const char* msgType, bool swap) {
    std::string out = "{";
    member(out, "msgId", req.getHeadString("msgId"));
    out += ',';
    member(out, "msgType", msgType);
    out += ',';
    member(out, "cmd", req.getHeadString("cmd"));
    out += ',';
    member(out, "from", req.getHeadString(swap ? "to" : "from"));
    out += ',';
    member(out, "to", req.getHeadString(swap ? "from" : "to"));
    return out;
}

// The one object inside "data", the array's closing and the line feed.
void data(std::string& out, const JsonObject& req, std::string_view sdp) {
    out += "\"data\":[{";
    const std::string deviceId = req.getBodyString("deviceId");
    if (deviceId.empty()) {
        member(out, "videoDeviceId", req.getBodyString("videoDeviceId"));
        out += ',';
        member(out, "audioDeviceId", req.getBodyString("audioDeviceId"));
    } else {
        member(out, "deviceId", deviceId);
    }
    out += ',';
    member(out, "sessionId", req.getBodyString("sessionId"));
    out += ',';
    member(out, "asuSdp", sdp);
    out += ',';
    member(out, "nodeType", "MG");
    out += "}]}\n";
}

}  // namespace

namespace {

std::string_view view(const char* text, int len) {
    if (!text || len <= 0) return {};
    return std::string_view(text, static_cast<std::size_t>(len));
}

}  // namespace

std::string mediaRespText(const JsonObject& req, std::string_view sdp, int resultCode) {
    std::string out = head(req, "resp", true);
    out += ",\"resultCode\":";
    out += std::to_string(resultCode);
    out += ", ";
    data(out, req, sdp);
    return out;
}

std::string mediaReqText(const JsonObject& req, std::string_view sdp) {
    std::string out = head(req, "req", false);
    out += ',';
    data(out, req, sdp);
    return out;
}

int readLinkMode(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t digits = i;
    bool nonZero = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        nonZero = nonZero || text[i] != '0';
        ++i;
    }
    if (i == digits) return 1;
    return nonZero ? 1 : 0;
}

BaseMediaTalk::BaseMediaTalk() : rtp_(std::make_unique<RtpHelper>()) {
    rtp_->init();
    rtp_->setRtpPacketCallBack(&BaseMediaTalk::onRtpPacket, this);
    rtp_->setRtpUnpacketCallBack(&BaseMediaTalk::onRtpUnpacked, MEDIA_VIDEO, this);
    rtp_->setRtpUnpacketCallBack(&BaseMediaTalk::onRtpUnpacked, MEDIA_AUDIO, this);
}

BaseMediaTalk::~BaseMediaTalk() {
    // Engines first, so that no engine callback reaches a released helper.
    stopAllEngines();
    clearRequests();
    rtp_.reset();
}

void BaseMediaTalk::onRtpPayload(const char*, int, int) {}

void MediaSenders::setCloud(std::shared_ptr<ISend> sender) {
    std::lock_guard lock(mutex_);
    cloud_ = std::move(sender);
}

void MediaSenders::setUdp(std::shared_ptr<ISend> sender) {
    std::lock_guard lock(mutex_);
    udp_ = std::move(sender);
}

std::shared_ptr<ISend> MediaSenders::cloud() {
    std::lock_guard lock(mutex_);
    return cloud_;
}

std::shared_ptr<ISend> MediaSenders::udp() {
    std::lock_guard lock(mutex_);
    return udp_;
}

std::shared_ptr<MediaSenders> BaseMediaTalk::senders() {
    std::lock_guard lock(senderMutex_);
    return senders_;
}

void BaseMediaTalk::setCloudSender(std::shared_ptr<ISend> sender) {
    senders()->setCloud(std::move(sender));
}

void BaseMediaTalk::setUdpSender(std::shared_ptr<ISend> sender) {
    senders()->setUdp(std::move(sender));
}

void BaseMediaTalk::shareSenders(std::shared_ptr<MediaSenders> senders) {
    if (!senders) return;
    std::lock_guard lock(senderMutex_);
    senders_ = std::move(senders);
}

std::shared_ptr<ISend> BaseMediaTalk::cloudSender() {
    return senders()->cloud();
}

std::shared_ptr<ISend> BaseMediaTalk::udpSender() {
    return senders()->udp();
}

void BaseMediaTalk::setDefaultPeerPort(int port) {
    g_defaultPeerPort = port;
}

int BaseMediaTalk::defaultPeerPort() {
    return g_defaultPeerPort.load();
}

void BaseMediaTalk::setTalkDeviceIpLookup(std::function<std::string(const std::string&)> lookup) {
    std::lock_guard lock(g_talkLookupMutex);
    g_talkDeviceIp = std::move(lookup);
}

int BaseMediaTalk::rtpPacketize(const char* data, int len, int type) {
    if (!data || len <= 0 || !rtp_) return -1;
    const int media = type == MEDIA_AUDIO ? MEDIA_AUDIO : MEDIA_VIDEO;
    FrameBatch& batch = t_frameBatch;
    const auto locals = locals_.list();
    if (locals->empty() || batch.owner) {
        // No local engine (or packing inside another session's packing): packets go out one by one.
        rtp_->rtpPacketize(data, len, media);
        return 0;
    }
    batch.owner = this;
    batch.bytes.clear();
    batch.packets.clear();
    rtp_->rtpPacketize(data, len, media);
    batch.owner = nullptr;
    sendBatch(*locals, batch);
    return 0;
}

int BaseMediaTalk::rtpUnpacketize(const char* rtp, int len, int type) {
    if (!rtp || len <= 0 || !rtp_) return -1;
    rtp_->rtpUnpacketize(rtp, len, type == RTP_AUDIO ? RTP_AUDIO : RTP_VIDEO);
    return 0;
}

void BaseMediaTalk::onRtpPacket(char* rtp, int len, int type, int marker, void* user) {
    if (!user || !rtp || len <= 0) return;
    static_cast<BaseMediaTalk*>(user)->sendRtpPacket(rtp, len, type, marker);
}

void BaseMediaTalk::onRtpUnpacked(const char* data, int len, int type, void* user) {
    if (!user || !data || len <= 0) return;
    static_cast<BaseMediaTalk*>(user)->onRtpPayload(data, len, type);
}

void BaseMediaTalk::sendRtpPacket(const char* rtp, int len, int type, int marker) {
    if (!rtp || len <= 0) return;
    if (FrameBatch& batch = t_frameBatch; batch.owner == this)
        keepPacket(batch, rtp, len, type);
    else
        sendToLocalPeers(rtp, len, type);
    sendToPeers(rtp, len, type, marker);
}

void BaseMediaTalk::sendToLocalPeers(const char* rtp, int len, int type) {
    // Held in a local: the list must outlive the loop, not just the expression that fetched it.
    const auto list = locals_.list();
    for (const auto& e : *list) e->sendPacket(rtp, len, type);
}

void BaseMediaTalk::sendToPeers(const char* rtp, int len, int type, int marker) {
    const auto list = peers_.list();
    for (const auto& e : *list) e->sendPacket(rtp, len, type, marker);
}

template <class Engine>
void BaseMediaTalk::EngineMap<Engine>::rebuild() {
    auto list = std::make_shared<List>();
    for (const auto& [id, e] : map_) list->push_back(e);
    list_ = std::move(list);
}

template <class Engine>
bool BaseMediaTalk::EngineMap<Engine>::add(const std::string& id, std::shared_ptr<Engine> engine) {
    if (id.empty() || !engine) return false;
    std::lock_guard lock(mutex_);
    if (!map_.emplace(id, std::move(engine)).second) return false;
    rebuild();
    return true;
}

template <class Engine>
std::shared_ptr<Engine> BaseMediaTalk::EngineMap<Engine>::find(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

template <class Engine>
std::shared_ptr<Engine> BaseMediaTalk::EngineMap<Engine>::take(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    std::shared_ptr<Engine> engine = std::move(it->second);
    map_.erase(it);
    rebuild();
    return engine;
}

template <class Engine>
std::map<std::string, std::shared_ptr<Engine>> BaseMediaTalk::EngineMap<Engine>::takeAll() {
    std::map<std::string, std::shared_ptr<Engine>> all;
    std::lock_guard lock(mutex_);
    all.swap(map_);
    rebuild();
    return all;
}

template <class Engine>
bool BaseMediaTalk::EngineMap<Engine>::empty() {
    std::lock_guard lock(mutex_);
    return map_.empty();
}

template <class Engine>
std::shared_ptr<const typename BaseMediaTalk::EngineMap<Engine>::List>
BaseMediaTalk::EngineMap<Engine>::list() {
    std::lock_guard lock(mutex_);
    return list_;
}

bool BaseMediaTalk::addRequest(const std::string& sessionId, RequestPtr req) {
    if (sessionId.empty() || !req) return false;
    std::lock_guard lock(requestMutex_);
    return requests_.emplace(sessionId, std::move(req)).second;
}

BaseMediaTalk::RequestPtr BaseMediaTalk::findRequest(const std::string& sessionId) {
    if (sessionId.empty()) return nullptr;
    std::lock_guard lock(requestMutex_);
    auto it = requests_.find(sessionId);
    return it == requests_.end() ? nullptr : it->second;
}

void BaseMediaTalk::removeRequest(const std::string& sessionId) {
    if (sessionId.empty()) return;
    RequestPtr gone;
    std::lock_guard lock(requestMutex_);
    auto it = requests_.find(sessionId);
    if (it == requests_.end()) return;
    gone = std::move(it->second);
    requests_.erase(it);
}

void BaseMediaTalk::clearRequests() {
    std::map<std::string, RequestPtr> gone;
    std::lock_guard lock(requestMutex_);
    gone.swap(requests_);
}

std::vector<BaseMediaTalk::RequestPtr> BaseMediaTalk::requests() {
    std::lock_guard lock(requestMutex_);
    std::vector<RequestPtr> out;
    out.reserve(requests_.size());
    for (const auto& [id, req] : requests_) out.push_back(req);
    return out;
}

bool BaseMediaTalk::addPeerEngine(const std::string& sessionId, std::shared_ptr<PeerEngine> engine) {
    return peers_.add(sessionId, std::move(engine));
}

void BaseMediaTalk::deletePeerEngine(const std::string& sessionId) {
    if (sessionId.empty()) return;
    // Taken out under the map's lock, stopped outside it.
    if (std::shared_ptr<PeerEngine> engine = peers_.take(sessionId)) engine->stopPeerHole();
    ZV_LOG_INFO("deletePeerEngine, szSessionId = %s", sessionId.c_str());
}

void BaseMediaTalk::clearPeerEngines() {
    for (auto& [id, e] : peers_.takeAll()) e->stopPeerHole();
}

bool BaseMediaTalk::peerEnginesEmpty() {
    return peers_.empty();
}

bool BaseMediaTalk::addLocalPeerEngine(const std::string& sessionId,
                                       std::shared_ptr<LocalPeerEngine> engine) {
    return locals_.add(sessionId, std::move(engine));
}

std::shared_ptr<LocalPeerEngine> BaseMediaTalk::findLocalPeerEngine(const std::string& sessionId) {
    return sessionId.empty() ? nullptr : locals_.find(sessionId);
}

void BaseMediaTalk::deleteLocalPeerEngine(const std::string& sessionId) {
    if (sessionId.empty()) return;
    if (std::shared_ptr<LocalPeerEngine> engine = locals_.take(sessionId)) engine->stopVideoTalk();
}

void BaseMediaTalk::clearLocalPeerEngines() {
    for (auto& [id, e] : locals_.takeAll()) e->stopVideoTalk();
}

bool BaseMediaTalk::localPeerEnginesEmpty() {
    return locals_.empty();
}

void BaseMediaTalk::stopAllEngines() {
    clearLocalPeerEngines();
    clearPeerEngines();
}

int deliverMediaText(const JsonObject& req, const std::string& text, ISend* cloud, ISend* udp,
                     const std::string& destIp, int destPort) {
    const std::string reqType = req.getHeadString("reqType");
    if (reqType == "cloudType") {
        if (cloud) cloud->sendData(text.data(), static_cast<int>(text.size()), nullptr, 0);
        return -1;
    }
    if (reqType != "localType" || !udp) return -1;
    return udp->sendData(text.data(), static_cast<int>(text.size()), destIp.c_str(), destPort);
}

void BaseMediaTalk::deliver(const JsonObject& req, const std::string& text, const std::string& destIp,
                            int destPort, bool logLocal) {
    std::shared_ptr<ISend> cloud = cloudSender();
    std::shared_ptr<ISend> udp = udpSender();
    const bool local = req.getHeadString("reqType") == "localType";
    if (local && !udp) {
        if (logLocal) ZV_LOG_INFO("m_pUdpSend = NULL");
        return;
    }
    int rc = deliverMediaText(req, text, cloud.get(), udp.get(), destIp, destPort);
    if (!local || !logLocal) return;
    if (rc == 0)
        ZV_LOG_INFO("send resp success. msg = %s", platform::redactSecrets(text).c_str());
    else
        ZV_LOG_INFO("send resp Error. msg = %s", platform::redactSecrets(text).c_str());
}

int BaseMediaTalk::sendResp(const char* sessionId, const char* sdp, int sdpLen, const char* destIp,
                            int destPort, int resultCode) {
    const std::string_view sdpText = view(sdp, sdpLen);
    ZV_LOG_INFO(
        "Send Resp To Computer. SessinId = %s ,Local SDP = %s, iLocalSdpLen = %d, DestIP = %s, "
        "DestPort = %d",
        sessionId ? sessionId : "", platform::redactSdp(sdpText).c_str(), sdpLen, destIp ? destIp : "",
        destPort);
    if (!sessionId) {
        ZV_LOG_INFO("Send Resp To Computer. pSessinId == NULL");
        return -1;
    }
    RequestPtr req = findRequest(sessionId);
    if (!req) {
        ZV_LOG_INFO("Send Resp To Computer. pJsonObject == NULL");
        return -2;
    }
    // The request stays alive through its shared owner while the text is built and sent unlocked.
    deliver(*req, mediaRespText(*req, sdpText, resultCode), destIp ? destIp : "", destPort, true);
    return 0;
}

void BaseMediaTalk::sendEmptyResp(const JsonObject& req, int resultCode) {
    deliver(req, mediaRespText(req, {}, resultCode), req.getHeadString("sourceIp"), defaultPeerPort(), false);
}

int BaseMediaTalk::sendReq(const char* sessionId, const char* sdp, int sdpLen, const char*, int destPort) {
    if (!sessionId) return -1;
    RequestPtr req = findRequest(sessionId);
    if (!req) return -2;
    std::shared_ptr<ISend> udp = udpSender();
    const std::string to = req->getHeadString("to");
    if (!udp || to.empty()) return 0;
    std::function<std::string(const std::string&)> lookup;
    {
        std::lock_guard lock(g_talkLookupMutex);
        lookup = g_talkDeviceIp;
    }
    const std::string ip = lookup ? lookup(to) : std::string();
    if (ip.empty()) return 0;
    const std::string text = mediaReqText(*req, view(sdp, sdpLen));
    udp->sendData(text.data(), static_cast<int>(text.size()), ip.c_str(), destPort);
    return 0;
}

void BaseMediaTalk::onCloudSdpReady(const char* sessionId, const char* sdp, int len, void* user) {
    if (!user) return;
    static_cast<BaseMediaTalk*>(user)->sendResp(sessionId, sdp, len, nullptr, 0, MEDIA_RESULT_OK);
}

void BaseMediaTalk::fLocalUdpSdpCb(const char* sessionId, const char* sdp, int len, const char* destIp,
                                   int destPort, void* user) {
    if (!user || !sessionId) return;
    auto* self = static_cast<BaseMediaTalk*>(user);
    RequestPtr req = self->findRequest(sessionId);
    if (!req) return;
    // The engine names the standard port when the peer has no SIP agent; that port is ours to set.
    if (destPort == LocalPeerEngine::DEFAULT_PEER_PORT) destPort = defaultPeerPort();
    const std::string_view sdpText = view(sdp, len);
    if (req->getHeadString("reqType") == "deviceType") {
        int r = self->sendReq(sessionId, sdp, len, destIp, destPort);
        ZV_LOG_INFO(
            "Send Req To Computer. SessinId = %s, Local SDP = %s, DestIP = %s, DestPort = %d, "
            "Result = %d",
            sessionId, platform::redactSdp(sdpText).c_str(), destIp ? destIp : "", destPort, r);
        return;
    }
    ZV_LOG_INFO("Send Resp To Computer. Local SDP = %s, DestIP = %s, DestPort = %d",
                platform::redactSdp(sdpText).c_str(), destIp ? destIp : "", destPort);
    self->sendResp(sessionId, sdp, len, destIp, destPort, MEDIA_RESULT_OK);
}

}  // namespace zvmg

// The media reply format of the whole system (the answer to "startRealPlay" / "reqVideoTalk" and the
// gateway's own "req" to a computer talk device) and how a session hands its texts to the requester.

#include <functional>

#include "core/messages/json_writer.h"
#include "media/session/base_media_talk.h"
#include "platform/log.h"
#include "platform/redact.h"
#include "platform/sync/mutex.h"

namespace zvmg {
namespace {

// One lookup for the whole process; setTalkDeviceIpLookup and sendReq may run on different
// threads, so sendReq copies it under this lock and calls the copy unlocked.
platform::Mutex g_talkLookupMutex;
std::function<std::string(const std::string&)> g_talkDeviceIp GUARDED_BY(g_talkLookupMutex);

// The key is written raw and only the value is escaped, so callers pass literal keys that need no
// escaping.
void member(std::string& out, const char* key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    appendJsonString(out, value);
}

// From "msgId" to the opening of "data"; shared by the answer and the gateway's own request.
std::string head(const JsonObject& req, const char* msgType, bool swap) {
    // With swap the answer reverses the route: a request from "A" to "B" is answered from "B" to
    // "A". The text ends after "to" with no comma; callers add it.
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
    // A non-empty deviceId is written alone; otherwise both videoDeviceId and audioDeviceId are
    // written, even when empty. nodeType is always "MG".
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

// A null text or a length not above 0 gives an empty view, so ("", 0) yields an empty asuSdp.
std::string_view view(const char* text, int len) {
    if (!text || len <= 0) return {};
    return std::string_view(text, static_cast<std::size_t>(len));
}

}  // namespace

// For resultCode 0 the text reads ...,"to":"A","resultCode":0, "data":[{...}]} with a line feed
// after it.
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

void BaseMediaTalk::setTalkDeviceIpLookup(std::function<std::string(const std::string&)> lookup) {
    platform::MutexLock lock(g_talkLookupMutex);
    g_talkDeviceIp = std::move(lookup);
}

int deliverMediaText(const JsonObject& req, const std::string& text, ISend* cloud, ISend* udp,
                     const std::string& destIp, int destPort) {
    // The cloud path always returns -1, whether or not a cloud sender was given; only a local
    // send's result comes back. A cloud send names no address, since the connection has its own
    // peer.
    const std::string reqType = req.getHeadString("reqType");
    if (reqType == "cloudType") {
        if (cloud) cloud->sendData(text.data(), static_cast<int>(text.size()), nullptr, 0);
        return -1;
    }
    if (reqType != "localType" || !udp) return -1;
    return udp->sendData(text.data(), static_cast<int>(text.size()), destIp.c_str(), destPort);
}

// Both senders are read once, so a sender swapped during the call does not change this delivery. A
// local request with no local socket is dropped here. Only local sends are logged, and only when
// logLocal is set, with secrets redacted.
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
    // The SDP is redacted before logging.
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

// A local answer goes to "sourceIp" at the default peer port, not to localReplyPort; nothing is
// logged.
void BaseMediaTalk::sendEmptyResp(const JsonObject& req, int resultCode) {
    deliver(req, mediaRespText(req, {}, resultCode), req.getHeadString("sourceIp"), defaultPeerPort(), false);
}

int BaseMediaTalk::sendReq(const char* sessionId, const char* sdp, int sdpLen, const char* destIp,
                           int destPort) {
    if (!sessionId) return -1;
    RequestPtr req = findRequest(sessionId);
    if (!req) return -2;
    std::shared_ptr<ISend> udp = udpSender();
    const std::string to = req->getHeadString("to");
    if (!udp || to.empty()) return 0;
    std::function<std::string(const std::string&)> lookup;
    {
        platform::MutexLock lock(g_talkLookupMutex);
        lookup = g_talkDeviceIp;
    }
    std::string ip = destIp ? destIp : "";
    if (ip.empty() && lookup) ip = lookup(to);
    if (ip.empty()) return 0;
    const std::string text = mediaReqText(*req, view(sdp, sdpLen));
    return udp->sendData(text.data(), static_cast<int>(text.size()), ip.c_str(), destPort);
}

// No address: the answer's route comes only from the request's reqType.
void BaseMediaTalk::onCloudSdp(const char* sessionId, const char* sdp, int len) {
    sendResp(sessionId, sdp, len, nullptr, 0, MEDIA_RESULT_OK);
}

void BaseMediaTalk::onLocalSdp(const char* sessionId, const char* sdp, int len, const char* destIp,
                               int destPort) {
    if (!sessionId) return;
    RequestPtr req = findRequest(sessionId);
    if (!req) return;
    // The engine names the standard port when the peer has no SIP agent; that port is ours to set.
    // Any other port is the SIP agent of the request's device, which listens on this host only.
    const bool toAgent = destPort != LocalPeerEngine::DEFAULT_PEER_PORT;
    if (!toAgent) destPort = defaultPeerPort();
    const std::string_view sdpText = view(sdp, len);
    // A device's call is not answered: its SDP goes out as the gateway's own "req".
    if (req->getHeadString("reqType") == "deviceType") {
        int r = sendReq(sessionId, sdp, len, toAgent ? "127.0.0.1" : nullptr, destPort);
        ZV_LOG_INFO(
            "Send Req To Computer. SessinId = %s, Local SDP = %s, DestIP = %s, DestPort = %d, "
            "Result = %d",
            sessionId, platform::redactSdp(sdpText).c_str(), destIp ? destIp : "", destPort, r);
        return;
    }
    ZV_LOG_INFO("Send Resp To Computer. Local SDP = %s, DestIP = %s, DestPort = %d",
                platform::redactSdp(sdpText).c_str(), destIp ? destIp : "", destPort);
    sendResp(sessionId, sdp, len, destIp, destPort, MEDIA_RESULT_OK);
}

}  // namespace zvmg

namespace zvmg {

void BaseMediaTalk::setPoster(Poster poster) {
    platform::MutexLock lock(posterMutex_);
    poster_ = std::move(poster);
}

void BaseMediaTalk::close() {
    stopAllEngines();
    onClose();
}

void BaseMediaTalk::removeSession(const std::string& sessionId) {
    deleteLocalPeerEngine(sessionId);
    deletePeerEngine(sessionId);
    removeRequest(sessionId);
}

// A positive agent port wins; 0 or below falls back to the default peer port.
int BaseMediaTalk::localReplyPort(const JsonObject& req) {
    const int agent = LocalPeerEngine::sipAgentPort(req.getBodyString("audioDeviceId"));
    return agent > 0 ? agent : defaultPeerPort();
}

// A local requester is answered at its sourceIp and reply port; any other gets a null address and
// deliver routes it by reqType, so a device request gets no answer. The client is removed even
// when no stored request made sendResp return -2.
void BaseMediaTalk::refuse(const std::string& sessionId, const JsonObject& req, int resultCode) {
    const bool local = req.getHeadString("reqType") == "localType";
    const std::string ip = local ? req.getHeadString("sourceIp") : std::string();
    sendResp(sessionId.c_str(), "", 0, local ? ip.c_str() : nullptr, local ? localReplyPort(req) : 0,
             resultCode);
    removeSession(sessionId);
}

void BaseMediaTalk::stopAgentCall(const JsonObject& req) {
    const int agent = LocalPeerEngine::sipAgentPort(req.getBodyString("audioDeviceId"));
    std::shared_ptr<ISend> udp = udpSender();
    if (agent <= 0 || !udp) return;
    // The agent that took the device's call hangs up when it hears that the gateway ended the talk.
    JsonObject stop(req);
    stop.delHeadString("cmd");
    stop.setHeadString("cmd", "stopVideoTalk");
    const std::string text = mediaReqText(stop, {});
    // The agent listens on this host only; the send's result is not checked.
    udp->sendData(text.data(), static_cast<int>(text.size()), "127.0.0.1", agent);
    ZV_LOG_INFO("device call %s ended: stop sent to its SIP agent at port %d",
                req.getBodyString("sessionId").c_str(), agent);
}

// Any reqType other than the three below gets no answer, but the stop is still queued.
int BaseMediaTalk::answerAndQueueStop(const char* sessionId, int resultCode, const char* stopCmd) {
    if (!sessionId || !stopCmd) return -1;
    RequestPtr req = findRequest(sessionId);
    if (!req) return -1;
    const std::string reqType = req->getHeadString("reqType");
    if (reqType == "localType") {
        const std::string ip = req->getHeadString("sourceIp");
        sendResp(sessionId, "", 0, ip.c_str(), localReplyPort(*req), resultCode);
    } else if (reqType == "cloudType") {
        sendResp(sessionId, "", 0, nullptr, 0, resultCode);
    } else if (reqType == "deviceType") {
        stopAgentCall(*req);
    }
    // The copy keeps every member of the request; the added "Timeout" head marks the stop as the
    // session's own.
    auto stop = std::make_unique<JsonObject>(*req);
    stop->delHeadString("cmd");
    stop->setHeadString("Timeout", "Timeout");
    stop->setHeadString("cmd", stopCmd);
    postToWorker(std::move(stop));
    return 0;
}

// The poster is copied under the lock and called outside it, so the lock is not held while the
// poster runs. Without a poster, or with a null message, the message is destroyed here.
void BaseMediaTalk::postToWorker(std::unique_ptr<JsonObject> msg) {
    Poster post;
    {
        platform::MutexLock lock(posterMutex_);
        post = poster_;
    }
    if (post && msg) post(std::move(msg));
}

}  // namespace zvmg

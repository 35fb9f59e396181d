// SipAgent: serves one SIP account for the gateway. Registers the account at its domain, turns calls of
// SIP phones into local video-talk requests to the gateway and the gateway's own talk requests into
// calls, and relays the RTP in between. Talks to the gateway over UDP on 127.0.0.1 (its own port from
// the command line, the gateway's local signalling port from cfg.ini next to it). The gateway hands the
// port over already bound as descriptor 3, so what it sends while the agent starts is not lost.
//
// Command line: deviceId sipAccount - sipDomain localPort dstAccount1 dstAccount2; the password is the
// first line of standard input ("-" stands in its place, as every local user can read a command line).

#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <re.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/sync/log_throttle.h"
#include "platform/sync/thread.h"

namespace {

int envMs(const char* name, int def) {
    const char* v = std::getenv(name);
    if (!v) return def;
    int n = std::atoi(v);
    return n > 0 ? n : def;
}

std::string randomId() {
    static std::mt19937_64 rng(std::random_device{}());
    std::ostringstream s;
    s << std::hex << rng() << rng();
    return s.str();
}

std::string plText(const pl& p) {
    return std::string(p.p ? p.p : "", p.l);
}

// "m=<media> <ip> <port>" lines of the gateway's short SDP.
bool shortSdpLine(const std::string& sdp, const std::string& media, sa* out) {
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string m, ip;
        int port = 0;
        if (!(l >> m >> ip >> port)) continue;
        if (m == "m=" + media && port > 0 && port < 65536 && sa_set_str(out, ip.c_str(), uint16_t(port)) == 0)
            return true;
    }
    return false;
}

std::string compactJson(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

struct Agent;

// One talk: a SIP session with its phone-side and gateway-side RTP sockets.
struct Call {
    Agent* agent = nullptr;
    bool outgoing = false;
    bool established = false;
    std::string sessionId;
    sipsess* sess = nullptr;
    sdp_session* sdp = nullptr;
    sdp_media* audioMedia = nullptr;
    sdp_media* videoMedia = nullptr;
    udp_sock* phoneAudio = nullptr;
    udp_sock* phoneVideo = nullptr;
    udp_sock* gwAudio = nullptr;
    udp_sock* gwVideo = nullptr;
    sa phoneAudioAddr{}, phoneVideoAddr{}, gwAudioAddr{}, gwVideoAddr{};
    bool hasPhoneAudio = false, hasPhoneVideo = false, hasGwAudio = false, hasGwVideo = false;
    // The phone's signalling address: a phone behind NAT sends its media from another port (or address
    // than its SDP says) of that host; the first packet from there is latched once per stream.
    sa signalPeer{}, audioLatch{}, videoLatch{};
    bool hasSignalPeer = false, audioLatched = false, videoLatched = false;
    // Datagrams on the phone-side sockets from anywhere else: dropped.
    unsigned long long strangers = 0;
    tmr pingTmr{};
    tmr answerTmr{};
    // The gateway's "req" of an outgoing talk (answered with "resp") and which destination is rung.
    Json::Value gatewayReq;
    int dstIndex = 0;
    // The phone's INVITE (for the answer) of an incoming talk.
    const sip_msg* invite = nullptr;

    ~Call();
};

struct Agent {
    std::string deviceId, account, password, domain, dst1, dst2;
    pid_t parent = 0;
    tmr parentTmr{};
    // Sessions the stack has closed, released outside its close callback.
    std::vector<sipsess*> closedSessions;
    // SIP sessions made and not yet released (told at the end: none may be left over).
    long heldSessions = 0;
    tmr releaseTmr{};
    // Phone calls that ended before the gateway's answer: a late answer 0 gets a stop.
    std::deque<std::string> endedUnanswered;
    platform::LogThrottle strangerLog;
    int localPort = 0;
    sa gateway{};
    sa sipLocal{};
    sip* sipStack = nullptr;
    sipsess_sock* sessSock = nullptr;
    sipreg* reg = nullptr;
    dnsc* dns = nullptr;
    udp_sock* local = nullptr;
    // The port the gateway bound and handed over; -1 when the agent bound it itself (`local`).
    int localFd = -1;
    tmr heartbeatTmr{};
    int heartbeatMs = 10000;
    int answerMs = 10000;
    std::unique_ptr<Call> call;

    void sendGateway(const Json::Value& msg);
    void heartbeat();
    void onLocal(const sa* src, mbuf* mb);
    void onIncoming(const sip_msg* msg);
    void onGatewayResp(const Json::Value& head, const Json::Value& body);
    void onGatewayReq(const Json::Value& msg, const Json::Value& body);
    int inviteNext();
    void answerGatewayReq(int resultCode);
    void sendStop();
    void sendStop(const std::string& sessionId);
    void endCall(const char* why);
    void releaseSession(sipsess* sess);
    std::string aor(const std::string& user) const { return "sip:" + user + "@" + domain; }
};

Call::~Call() {
    tmr_cancel(&pingTmr);
    tmr_cancel(&answerTmr);
    if (strangers > 0)
        ZV_LOG_INFO("talk %s: %llu datagrams from other sources than the phone dropped", sessionId.c_str(),
                    strangers);
    if (sess) {
        mem_deref(sess);  // sends BYE or CANCEL when still up
        if (agent) --agent->heldSessions;
    }
    mem_deref(sdp);
    mem_deref(phoneAudio);
    mem_deref(phoneVideo);
    mem_deref(gwAudio);
    mem_deref(gwVideo);
}

int authHandler(char** user, char** pass, const char* /*realm*/, void* arg) {
    auto* a = static_cast<Agent*>(arg);
    int err = str_dup(user, a->account.c_str());
    if (!err) err = str_dup(pass, a->password.c_str());
    return err;
}

void Agent::sendGateway(const Json::Value& msg) {
    const std::string text = compactJson(msg);
    mbuf* mb = mbuf_alloc(text.size());
    if (!mb) return;
    mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    mb->pos = 0;
    if (localFd >= 0)
        ::sendto(localFd, text.data(), text.size(), MSG_NOSIGNAL, &gateway.u.sa, gateway.len);
    else
        udp_send(local, &gateway, mb);
    mem_deref(mb);
}

void heartbeatTimer(void* arg) {
    static_cast<Agent*>(arg)->heartbeat();
}

void Agent::heartbeat() {
    Json::Value m;
    m["msgId"] = randomId();
    m["msgType"] = "req";
    m["cmd"] = "heartBeat";
    Json::Value d;
    d["nodeType"] = "sipClient";
    d["nodeId"] = deviceId;
    m["data"].append(d);
    sendGateway(m);
    tmr_start(&heartbeatTmr, uint64_t(heartbeatMs), heartbeatTimer, this);
}

// The short SDP of the agent's gateway-side sockets.
std::string gatewaySideSdp(const Call& c) {
    sa v{}, a{};
    udp_local_get(c.gwVideo, &v);
    udp_local_get(c.gwAudio, &a);
    return "m=video 127.0.0.1 " + std::to_string(sa_port(&v)) + "\nm=audio 127.0.0.1 " +
           std::to_string(sa_port(&a));
}

void relay(udp_sock* out, const sa* dst, bool have, mbuf* mb) {
    if (have && out) udp_send(out, dst, mb);
}

// Phone media only from the address and port the call negotiated, or latched once from the phone's
// signalling host; what comes from elsewhere is dropped and counted.
bool fromPhone(Call& c, const sa* src, const sa& negotiated, sa& latch, bool& latched) {
    if (sa_cmp(src, &negotiated, SA_ALL)) return true;
    if (latched && sa_cmp(src, &latch, SA_ALL)) return true;
    if (!latched && c.hasSignalPeer && sa_cmp(src, &c.signalPeer, SA_ADDR)) {
        latched = true;
        latch = *src;
        return true;
    }
    ++c.strangers;
    std::uint64_t held = 0;
    if (c.agent && c.agent->strangerLog.allow(held)) {
        char from[64] = {0};
        re_snprintf(from, sizeof from, "%J", src);
        ZV_LOG_INFO("talk %s: datagram from %s is not the phone's media, dropped (%llu more dropped)",
                    c.sessionId.c_str(), from, static_cast<unsigned long long>(held));
    }
    return false;
}

void phoneAudioRecv(const sa* src, mbuf* mb, void* arg) {
    auto* c = static_cast<Call*>(arg);
    if (!c->hasPhoneAudio || !fromPhone(*c, src, c->phoneAudioAddr, c->audioLatch, c->audioLatched)) return;
    relay(c->gwAudio, &c->gwAudioAddr, c->hasGwAudio && c->established, mb);
}
void phoneVideoRecv(const sa* src, mbuf* mb, void* arg) {
    auto* c = static_cast<Call*>(arg);
    if (!c->hasPhoneVideo || !fromPhone(*c, src, c->phoneVideoAddr, c->videoLatch, c->videoLatched)) return;
    relay(c->gwVideo, &c->gwVideoAddr, c->hasGwVideo && c->established, mb);
}
// Only the gateway's own engine is relayed toward the phone; its "pong" answers are not media.
void gwAudioRecv(const sa* src, mbuf* mb, void* arg) {
    auto* c = static_cast<Call*>(arg);
    if (!c->hasGwAudio || !sa_cmp(src, &c->gwAudioAddr, SA_ADDR)) return;
    if (mbuf_get_left(mb) <= 12) return;
    relay(c->phoneAudio, &c->phoneAudioAddr, c->hasPhoneAudio && c->established, mb);
}
void gwVideoRecv(const sa* src, mbuf* mb, void* arg) {
    auto* c = static_cast<Call*>(arg);
    if (!c->hasGwVideo || !sa_cmp(src, &c->gwVideoAddr, SA_ADDR)) return;
    if (mbuf_get_left(mb) <= 12) return;
    relay(c->phoneVideo, &c->phoneVideoAddr, c->hasPhoneVideo && c->established, mb);
}

// The gateway's local engine ends a talk after 30 s without a heartbeat from its client.
void pingTimer(void* arg) {
    auto* c = static_cast<Call*>(arg);
    if (c->hasGwVideo) {
        mbuf* mb = mbuf_alloc(4);
        if (mb) {
            mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>("ping"), 4);
            mb->pos = 0;
            udp_send(c->gwVideo, &c->gwVideoAddr, mb);
            mem_deref(mb);
        }
    }
    tmr_start(&c->pingTmr, 5000, pingTimer, c);
}

// A fresh SDP session on the phone-side sockets offering PCMA audio and H.264 video.
int newSdp(Call& c, const sa& laddr) {
    c.sdp = static_cast<sdp_session*>(mem_deref(c.sdp));
    sa pa{}, pv{};
    udp_local_get(c.phoneAudio, &pa);
    udp_local_get(c.phoneVideo, &pv);
    if (sdp_session_alloc(&c.sdp, &laddr) ||
        sdp_media_add(&c.audioMedia, c.sdp, "audio", sa_port(&pa), "RTP/AVP") ||
        sdp_format_add(nullptr, c.audioMedia, false, "8", "PCMA", 8000, 1, nullptr, nullptr, nullptr, false,
                       nullptr) ||
        sdp_media_add(&c.videoMedia, c.sdp, "video", sa_port(&pv), "RTP/AVP") ||
        sdp_format_add(nullptr, c.videoMedia, false, "96", "H264", 90000, 1, nullptr, nullptr, nullptr, false,
                       "packetization-mode=1"))
        return -1;
    return 0;
}

// Sockets and an SDP session for a new call; the SDP offers PCMA audio and H.264 video.
std::unique_ptr<Call> newCall(Agent& a) {
    auto c = std::make_unique<Call>();
    c->agent = &a;
    tmr_init(&c->pingTmr);
    tmr_init(&c->answerTmr);
    sa phone = a.sipLocal, gw{};
    sa_set_port(&phone, 0);
    sa_set_str(&gw, "127.0.0.1", 0);
    if (udp_listen(&c->phoneAudio, &phone, phoneAudioRecv, c.get()) ||
        udp_listen(&c->phoneVideo, &phone, phoneVideoRecv, c.get()) ||
        udp_listen(&c->gwAudio, &gw, gwAudioRecv, c.get()) ||
        udp_listen(&c->gwVideo, &gw, gwVideoRecv, c.get()))
        return nullptr;
    if (newSdp(*c, a.sipLocal) != 0) return nullptr;
    return c;
}

// After the other side's SDP: where the phone's media goes; video only when it takes H.264.
void takePhoneSdp(Call& c) {
    if (sdp_media_rformat(c.audioMedia, "PCMA") && sdp_media_rport(c.audioMedia)) {
        c.phoneAudioAddr = *sdp_media_raddr(c.audioMedia);
        c.hasPhoneAudio = true;
    }
    if (sdp_media_rformat(c.videoMedia, "H264") && sdp_media_rport(c.videoMedia)) {
        c.phoneVideoAddr = *sdp_media_raddr(c.videoMedia);
        c.hasPhoneVideo = true;
    } else {
        sdp_media_set_disabled(c.videoMedia, true);
    }
}

void takeGatewaySdp(Call& c, const std::string& sdp) {
    c.hasGwAudio = shortSdpLine(sdp, "audio", &c.gwAudioAddr);
    c.hasGwVideo = shortSdpLine(sdp, "video", &c.gwVideoAddr);
}

Json::Value talkMessage(const Agent& a, const std::string& cmd, const std::string& sessionId) {
    Json::Value m;
    m["msgId"] = randomId();
    m["msgType"] = "req";
    m["cmd"] = cmd;
    m["from"] = a.account;
    m["to"] = a.deviceId;
    Json::Value d;
    d["videoDeviceId"] = a.deviceId;
    d["audioDeviceId"] = a.deviceId;
    d["sessionId"] = sessionId;
    d["nodeType"] = "sipClient";
    d["nodeId"] = a.deviceId;
    m["data"].append(d);
    return m;
}

void Agent::sendStop() {
    if (!call) return;
    sendStop(call->sessionId);
}

void Agent::sendStop(const std::string& sessionId) {
    sendGateway(talkMessage(*this, "stopVideoTalk", sessionId));
}

void releaseTimer(void* arg) {
    auto* a = static_cast<Agent*>(arg);
    std::vector<sipsess*> closed;
    closed.swap(a->closedSessions);
    for (sipsess* s : closed) {
        mem_deref(s);
        --a->heldSessions;
    }
}

// The stack closed the session: ours to release, but not inside the stack's own callback.
void Agent::releaseSession(sipsess* sess) {
    if (!sess) return;
    closedSessions.push_back(sess);
    tmr_start(&releaseTmr, 0, releaseTimer, this);
}

void Agent::endCall(const char* why) {
    if (!call) return;
    ZV_LOG_INFO("talk %s ended: %s", call->sessionId.c_str(), why);
    call.reset();
}

void sessClose(int err, const sip_msg* msg, void* arg) {
    auto* a = static_cast<Agent*>(arg);
    if (!a->call) return;
    Call& c = *a->call;
    a->releaseSession(c.sess);
    c.sess = nullptr;
    if (c.outgoing && !c.established) {
        ZV_LOG_INFO("call to destination %d not answered (%s, %u)", c.dstIndex,
                    err ? std::strerror(err) : "refused", msg ? msg->scode : 0u);
        if (a->inviteNext() == 0) return;
        a->answerGatewayReq(1011);
        a->endCall("nobody answered");
        return;
    }
    // Any end of the phone's call ends the gateway's talk: after the answer, and while ringing (a
    // CANCEL) as well, when the gateway may have started it already or starts it with its late answer.
    a->sendStop();
    if (!c.outgoing && !c.established) {
        a->endedUnanswered.push_back(c.sessionId);
        if (a->endedUnanswered.size() > 8) a->endedUnanswered.pop_front();
    }
    const char* why = c.established ? "BYE from the phone" : "the phone hung up while ringing";
    a->endCall(err == ECONNRESET || !err ? why : std::strerror(err));
}

void sessEstab(const sip_msg*, void* arg) {
    auto* a = static_cast<Agent*>(arg);
    if (!a->call) return;
    a->call->established = true;
    ZV_LOG_INFO("talk %s established", a->call->sessionId.c_str());
    if (a->call->outgoing) a->answerGatewayReq(0);
}

int sessOffer(mbuf** descp, const sip_msg* msg, void* arg) {
    auto* a = static_cast<Agent*>(arg);
    if (!a->call) return EINVAL;
    int err = sdp_decode(a->call->sdp, msg->mb, true);
    if (!err) err = sdp_encode(descp, a->call->sdp, false);
    return err;
}

int sessAnswer(const sip_msg* msg, void* arg) {
    auto* a = static_cast<Agent*>(arg);
    if (!a->call) return EINVAL;
    int err = sdp_decode(a->call->sdp, msg->mb, false);
    if (!err) {
        takePhoneSdp(*a->call);
        a->call->signalPeer = msg->src;
        a->call->hasSignalPeer = true;
    }
    return err;
}

void answerTimeout(void* arg) {
    auto* a = static_cast<Agent*>(arg);
    if (!a->call || a->call->established) return;
    ZV_LOG_INFO("the gateway did not answer talk %s in time", a->call->sessionId.c_str());
    if (a->call->sess) sipsess_reject(a->call->sess, 480, "Temporarily Unavailable", nullptr);
    a->sendStop();
    a->endCall("no answer from the gateway");
}

void connHandler(const sip_msg* msg, void* arg) {
    static_cast<Agent*>(arg)->onIncoming(msg);
}

void Agent::onIncoming(const sip_msg* msg) {
    if (call) {
        sip_treply(nullptr, sipStack, msg, 486, "Busy Here");
        return;
    }
    call = newCall(*this);
    if (!call) {
        sip_treply(nullptr, sipStack, msg, 500, "Server Internal Error");
        return;
    }
    Call& c = *call;
    c.sessionId = randomId();
    if (mbuf_get_left(msg->mb) == 0 || sdp_decode(c.sdp, msg->mb, true) != 0) {
        sip_treply(nullptr, sipStack, msg, 488, "Not Acceptable Here");
        call.reset();
        return;
    }
    takePhoneSdp(c);
    c.signalPeer = msg->src;
    c.hasSignalPeer = true;
    int err = sipsess_accept(&c.sess, sessSock, msg, 180, "Ringing", account.c_str(), "application/sdp",
                             nullptr, authHandler, this, false, sessOffer, sessAnswer, sessEstab, nullptr,
                             nullptr, sessClose, this, nullptr);
    if (err) {
        call.reset();
        return;
    }
    ++heldSessions;
    ZV_LOG_INFO("call from %s for talk %s", plText(msg->from.auri).c_str(), c.sessionId.c_str());
    Json::Value req = talkMessage(*this, "reqVideoTalk", c.sessionId);
    req["data"][0]["cuSdp"] = gatewaySideSdp(c);
    sendGateway(req);
    tmr_start(&c.answerTmr, uint64_t(answerMs), answerTimeout, this);
}

// The gateway's answer to this agent's "reqVideoTalk", or a notice that it ended the talk.
void Agent::onGatewayResp(const Json::Value& head, const Json::Value& body) {
    const std::string sessionId = body["sessionId"].asString();
    const int result = head["resultCode"].isInt() ? head["resultCode"].asInt() : -1;
    if (!call || sessionId != call->sessionId) {
        // The phone hung up before this answer: the talk the gateway has started ends at once.
        for (auto it = endedUnanswered.begin(); it != endedUnanswered.end(); ++it) {
            if (*it != sessionId) continue;
            endedUnanswered.erase(it);
            if (result == 0) sendStop(sessionId);
            break;
        }
        return;
    }
    Call& c = *call;
    if (c.outgoing) return;
    if (!c.established && result == 0 && c.sess) {
        tmr_cancel(&c.answerTmr);
        takeGatewaySdp(c, body["asuSdp"].asString());
        mbuf* desc = nullptr;
        if (sdp_encode(&desc, c.sdp, false) == 0) {
            c.established = true;  // media may flow as soon as the phone has our answer
            sipsess_answer(c.sess, 200, "OK", desc, nullptr);
            tmr_start(&c.pingTmr, 0, pingTimer, &c);
        }
        mem_deref(desc);
        return;
    }
    if (result != 0) {
        ZV_LOG_INFO("gateway answered talk %s with %d", c.sessionId.c_str(), result);
        if (!c.established && c.sess) sipsess_reject(c.sess, 486, "Busy Here", nullptr);
        endCall("ended by the gateway");
    }
}

int Agent::inviteNext() {
    Call& c = *call;
    const std::string* dst = nullptr;
    while (!dst && c.dstIndex < 2) {
        ++c.dstIndex;
        const std::string& d = c.dstIndex == 1 ? dst1 : dst2;
        if (!d.empty() && d != "-") dst = &d;
    }
    if (!dst) return -1;
    // A fresh offer for each destination (the SDP session keeps the last one's answer otherwise).
    if (newSdp(c, sipLocal) != 0) return -1;
    mbuf* offer = nullptr;
    if (sdp_encode(&offer, c.sdp, true)) return -1;
    const std::string to = aor(*dst), from = aor(account);
    ZV_LOG_INFO("calling destination %d (%s) for talk %s", c.dstIndex, to.c_str(), c.sessionId.c_str());
    int err = sipsess_connect(&c.sess, sessSock, to.c_str(), nullptr, from.c_str(), account.c_str(), nullptr,
                              0, "application/sdp", offer, authHandler, this, false, sessOffer, sessAnswer,
                              nullptr, sessEstab, nullptr, nullptr, sessClose, this, nullptr);
    mem_deref(offer);
    if (err) return -1;
    ++heldSessions;
    return 0;
}

void Agent::answerGatewayReq(int resultCode) {
    if (!call) return;
    const Json::Value& req = call->gatewayReq;
    Json::Value m;
    m["msgId"] = req["msgId"];
    m["msgType"] = "resp";
    m["cmd"] = "reqVideoTalk";
    m["from"] = req["to"];
    m["to"] = req["from"];
    m["resultCode"] = resultCode;
    Json::Value d;
    const Json::Value& body = req["data"][0];
    d["videoDeviceId"] = body["videoDeviceId"];
    d["audioDeviceId"] = body["audioDeviceId"];
    d["sessionId"] = body["sessionId"];
    d["cuSdp"] = resultCode == 0 ? gatewaySideSdp(*call) : "";
    d["nodeType"] = "sipClient";
    m["data"].append(d);
    sendGateway(m);
    if (resultCode == 0) tmr_start(&call->pingTmr, 0, pingTimer, call.get());
}

// A talk the gateway starts (a calling device): ring the destination accounts in turn.
void Agent::onGatewayReq(const Json::Value& msg, const Json::Value& body) {
    if (call) {
        ZV_LOG_INFO("talk request %s refused: a talk is under way", body["sessionId"].asString().c_str());
        auto saved = std::move(call);
        call = newCall(*this);
        if (call) {
            call->gatewayReq = msg;
            answerGatewayReq(1002);
        }
        call = std::move(saved);
        return;
    }
    call = newCall(*this);
    if (!call) return;
    Call& c = *call;
    c.outgoing = true;
    c.gatewayReq = msg;
    c.sessionId = body["sessionId"].asString();
    takeGatewaySdp(c, body["asuSdp"].asString());
    if (inviteNext() != 0) {
        answerGatewayReq(1011);
        endCall("no destination account to call");
    }
}

void localRecv(const sa* src, mbuf* mb, void* arg) {
    static_cast<Agent*>(arg)->onLocal(src, mb);
}

// The handed-over port: every datagram waiting, one at a time.
void localFdReadable(int flags, void* arg) {
    auto* a = static_cast<Agent*>(arg);
    if (!(flags & FD_READ)) return;
    uint8_t buf[8192];
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(a->localFd, buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) return;
        sa src{};
        if (sa_set_sa(&src, reinterpret_cast<const sockaddr*>(&from)) != 0) continue;
        mbuf mb{buf, sizeof buf, 0, static_cast<size_t>(n)};
        a->onLocal(&src, &mb);
    }
}

// Descriptor 3 when it is a UDP socket bound to 127.0.0.1 at the agent's port (the gateway's hand-over).
bool handedOverPort(int port) {
    constexpr int kFd = 3;
    int type = 0;
    socklen_t typeLen = sizeof type;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockopt(kFd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM) return false;
    if (getsockname(kFd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 || bound.sin_family != AF_INET)
        return false;
    if (ntohs(bound.sin_port) != port || ntohl(bound.sin_addr.s_addr) != INADDR_LOOPBACK) return false;
    fcntl(kFd, F_SETFD, FD_CLOEXEC);
    return true;
}

void Agent::onLocal(const sa* src, mbuf* mb) {
    // Only the gateway's local signalling port speaks to the agent; another local process does not.
    if (!sa_cmp(src, &gateway, SA_ALL)) return;
    const std::string text(reinterpret_cast<const char*>(mbuf_buf(mb)), mbuf_get_left(mb));
    Json::Value msg;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errs;
    // The heartbeat answer is not JSON; nothing in it needs handling.
    if (!reader->parse(text.data(), text.data() + text.size(), &msg, &errs) || !msg.isObject()) return;
    const std::string cmd = msg["cmd"].asString(), type = msg["msgType"].asString();
    const Json::Value body = msg["data"].isArray() && msg["data"].size() > 0 ? msg["data"][0] : Json::Value();
    if (cmd == "reqVideoTalk" && type == "resp") {
        onGatewayResp(msg, body);
    } else if (cmd == "reqVideoTalk" && type == "req") {
        onGatewayReq(msg, body);
    } else if (cmd == "stopVideoTalk" && call && body["sessionId"].asString() == call->sessionId) {
        endCall("stopped by the gateway");
    } else {
        ZV_LOG_INFO("message %s (%s) from the gateway not handled", cmd.c_str(), type.c_str());
    }
}

void regResponse(int err, const sip_msg* msg, void* arg) {
    auto* a = static_cast<Agent*>(arg);
    if (err)
        ZV_LOG_ERROR("registration of %s failed: %s", a->aor(a->account).c_str(), std::strerror(err));
    else if (msg && msg->scode >= 300)
        ZV_LOG_ERROR("registration of %s refused: %u %s", a->aor(a->account).c_str(), msg->scode,
                     plText(msg->reason).c_str());
    else if (msg)
        ZV_LOG_INFO("registered %s at %s", a->aor(a->account).c_str(), a->domain.c_str());
}

void onSignal(int) {
    re_cancel();
}

// The agent lives as long as the gateway process that started it (not the thread: a thread that
// started it may end long before the gateway does).
void parentTimer(void* arg) {
    auto* a = static_cast<Agent*>(arg);
    if (getppid() != a->parent) {
        ZV_LOG_INFO("the gateway that started the agent has ended");
        re_cancel();
        return;
    }
    tmr_start(&a->parentTmr, 500, parentTimer, a);
}

// The process's standard error goes through a pipe: the agent's own log lines pass on unchanged, the
// SIP library's own lines (one per junk datagram, written straight to standard error) are throttled.
bool ownLogLine(const std::string& line) {
    for (const char* level : {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"})
        if (line.rfind(level, 0) == 0) return true;
    return false;
}

void filterStderr(int in, int out) {
    platform::LogThrottle throttle(std::chrono::seconds(5));
    std::string pending;
    char buf[4096];
    auto put = [&](const std::string& text) {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(out, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    };
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            std::string line = pending.substr(0, nl + 1);
            pending.erase(0, nl + 1);
            std::uint64_t held = 0;
            if (ownLogLine(line)) {
                put(line);
            } else if (throttle.allow(held)) {
                if (held > 0) put("(" + std::to_string(held) + " lines of the SIP library held back)\n");
                put(line);
            }
        }
        // A line without its end that fills the buffer is passed on as it is.
        if (pending.size() > 8192) {
            put(pending);
            pending.clear();
        }
    }
    put(pending);
}

int run(Agent& a) {
    // The SIP side binds the address the kernel uses toward the registrar.
    std::string host = a.domain;
    if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    std::string ip = platform::localIpv4Toward(host);
    if (ip.empty()) ip = platform::firstLocalIpv4();
    if (ip.empty() || sa_set_str(&a.sipLocal, ip.c_str(), 0)) {
        ZV_LOG_ERROR("no local address toward %s", host.c_str());
        return 1;
    }
    sa ns[4];
    uint32_t nsc = 4;
    char dom[64] = {0};
    if (dns_srv_get(dom, sizeof dom, ns, &nsc) != 0) nsc = 0;
    if (dnsc_alloc(&a.dns, nullptr, ns, nsc) != 0) return 1;
    if (sip_alloc(&a.sipStack, a.dns, 32, 32, 32, "SipAgent", nullptr, nullptr) != 0 ||
        sip_transp_add(a.sipStack, SIP_TRANSP_UDP, &a.sipLocal) != 0 ||
        sipsess_listen(&a.sessSock, a.sipStack, 32, connHandler, &a) != 0) {
        ZV_LOG_ERROR("SIP stack could not be set up on %s", ip.c_str());
        return 1;
    }
    if (handedOverPort(a.localPort)) {
        a.localFd = 3;
        if (fd_listen(a.localFd, FD_READ, localFdReadable, &a) != 0) {
            ZV_LOG_ERROR("port %d of the gateway cannot be watched", a.localPort);
            return 1;
        }
    } else {
        sa localAddr{};
        sa_set_str(&localAddr, "127.0.0.1", uint16_t(a.localPort));
        if (udp_listen(&a.local, &localAddr, localRecv, &a) != 0) {
            ZV_LOG_ERROR("port %d for the gateway cannot be bound", a.localPort);
            return 1;
        }
    }
    tmr_init(&a.heartbeatTmr);
    tmr_init(&a.releaseTmr);
    tmr_init(&a.parentTmr);
    parentTimer(&a);
    a.heartbeat();
    const std::string registrar = "sip:" + a.domain, aor = a.aor(a.account);
    if (sipreg_register(&a.reg, a.sipStack, registrar.c_str(), aor.c_str(), nullptr, aor.c_str(), 3600,
                        a.account.c_str(), nullptr, 0, 0, authHandler, &a, false, regResponse, &a, nullptr,
                        nullptr) != 0)
        ZV_LOG_ERROR("registration of %s could not be sent", aor.c_str());
    ZV_LOG_INFO("SIP agent of device %s serving %s on port %d", a.deviceId.c_str(), aor.c_str(), a.localPort);
    re_main(onSignal);
    a.call.reset();
    tmr_cancel(&a.heartbeatTmr);
    tmr_cancel(&a.parentTmr);
    tmr_cancel(&a.releaseTmr);
    releaseTimer(&a);
    ZV_LOG_INFO("SIP sessions still held at the end: %ld", a.heldSessions);
    a.reg = static_cast<sipreg*>(mem_deref(a.reg));
    mem_deref(a.local);
    if (a.localFd >= 0) {
        fd_close(a.localFd);
        close(a.localFd);
        a.localFd = -1;
    }
    mem_deref(a.sessSock);
    sip_close(a.sipStack, true);
    mem_deref(a.sipStack);
    mem_deref(a.dns);
    return 0;
}

// Puts the filter in place for the life of main; at the end the real standard error comes back, the
// filter reads the pipe's end and has passed on every line.
class StderrFilter {
  public:
    StderrFilter() {
        int fds[2];
        out_ = dup(2);
        if (out_ < 0 || pipe2(fds, O_CLOEXEC) != 0) return;
        if (dup2(fds[1], 2) != 2) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
        close(fds[1]);
        thread_ = platform::Thread([in = fds[0], out = out_] {
            filterStderr(in, out);
            close(in);
        });
    }
    ~StderrFilter() {
        std::fflush(stderr);
        std::cerr.flush();
        if (out_ >= 0) dup2(out_, 2);
        thread_.join();
        if (out_ >= 0) close(out_);
    }
    StderrFilter(const StderrFilter&) = delete;
    StderrFilter& operator=(const StderrFilter&) = delete;

  private:
    int out_ = -1;
    platform::Thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    // Standard error through the filter (before the first line is written).
    StderrFilter filter;
    // Closes the log before the filter hands standard error back.
    platform::log::ShutdownAtReturn logging;
    platform::log::initStderrLog("SipAgent");
    platform::log::setLoggerName("SipAgent");
    // Ends with the gateway that started it (watched in the main loop).
    const pid_t parent = getppid();
    if (parent == 1) return 1;
    if (argc != 8) {
        ZV_LOG_ERROR("usage: SipAgent deviceId sipAccount - sipDomain localPort dstAccount1 dstAccount2");
        return 2;
    }
    Agent a;
    a.parent = parent;
    a.deviceId = argv[1];
    a.account = argv[2];
    a.password = argv[3];
    a.domain = argv[4];
    a.localPort = std::atoi(argv[5]);
    a.dst1 = argv[6];
    a.dst2 = argv[7];
    if (a.password == "-" && !std::getline(std::cin, a.password)) a.password.clear();
    if (a.deviceId.empty() || a.account.empty() || a.domain.empty() || a.localPort <= 0 ||
        a.localPort > 65535) {
        ZV_LOG_ERROR("device id, account, domain and a port 1..65535 are needed");
        return 2;
    }
    const int gatewayPort = platform::ini::getInt(platform::joinPath(platform::programDir(), "cfg.ini"),
                                                  "local_signal_port", "local_signal_port_udp", 0, 0, 65535);
    if (gatewayPort <= 0) {
        ZV_LOG_ERROR("cfg.ini next to the agent names no local_signal_port_udp");
        return 3;
    }
    sa_set_str(&a.gateway, "127.0.0.1", uint16_t(gatewayPort));
    a.heartbeatMs = envMs("ZVMG_SIPAGENT_HEARTBEAT_MS", 10000);
    a.answerMs = envMs("ZVMG_SIPAGENT_ANSWER_MS", 10000);
    if (libre_init() != 0) return 4;
    const int rc = run(a);
    libre_close();
    return rc;
}

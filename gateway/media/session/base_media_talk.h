#pragma once
// Common base of the media sessions (live view, video talk). One session object serves one camera
// stream or one talk device and any number of clients; a client is one session id with its stored
// request and its peer engine (internet or local). The base packs media into RTP once and fans every
// packet out to all engines of the session, local ones first. It also owns the media reply format of
// the whole system.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages/json_object.h"
#include "core/transport/transport.h"
#include "media/peer/local_peer_engine.h"
#include "media/peer/peer_engine.h"
#include "media/rtp/rtp_helper.h"
#include "media/session/media_result.h"
#include "platform/sync/mutex.h"

namespace zvmg {

// The answer to "startRealPlay" / "reqVideoTalk": compact JSON with a fixed member order, one space
// after the resultCode member and a closing line feed. Every value is escaped, so a line break in the
// SDP is written as \r or \n and the text is always valid JSON.
std::string mediaRespText(const JsonObject& req, std::string_view sdp, int resultCode);
// The gateway's own "req" with its SDP to a computer talk device: "from" and "to" kept, no resultCode.
std::string mediaReqText(const JsonObject& req, std::string_view sdp);

// Hands a media text to the requester by the request's head "reqType": "cloudType" over the cloud
// connection, "localType" to destIp:destPort over the local signalling socket; anything else is not
// answered. The local send's result, -1 when nothing was sent.
int deliverMediaText(const JsonObject& req, const std::string& text, ISend* cloud, ISend* udp,
                     const std::string& destIp, int destPort);

// The body "linkMode" rule: a decimal integer at the start of the text; 0 is the main stream, every
// other value (also an empty or non-numeric one) the sub stream 1.
int readLinkMode(const std::string& text);

// The connections media answers go out on. A manager shares one set with all its sessions, so a
// connection made or dropped later reaches every session at once.
class MediaSenders {
  public:
    void setCloud(std::shared_ptr<ISend> sender) EXCLUDES(mutex_);
    void setUdp(std::shared_ptr<ISend> sender) EXCLUDES(mutex_);
    std::shared_ptr<ISend> cloud() EXCLUDES(mutex_);
    std::shared_ptr<ISend> udp() EXCLUDES(mutex_);

  private:
    platform::Mutex mutex_;
    std::shared_ptr<ISend> cloud_ GUARDED_BY(mutex_);
    std::shared_ptr<ISend> udp_ GUARDED_BY(mutex_);
};

class BaseMediaTalk {
  public:
    using RequestPtr = std::shared_ptr<JsonObject>;
    // Queues a message for the session's own worker (its manager's postMsg).
    using Poster = std::function<void(std::unique_ptr<JsonObject>)>;

    BaseMediaTalk();
    // Stops every engine, drops the requests and releases the RTP helper.
    virtual ~BaseMediaTalk();

    // A shared-owned session that is closed (close below) before any destructor runs, so no engine
    // callback can reach a member of the derived session while it is being destroyed.
    template <class Session, class... Args>
    static std::shared_ptr<Session> create(Args&&... args) {
        return std::shared_ptr<Session>(new Session(std::forward<Args>(args)...), [](Session* s) {
            s->close();
            delete s;
        });
    }
    // Stops every engine, then the derived session's own work (onClose). Once it returns no engine
    // callback runs. Harmless to repeat.
    void close();

    // Where the session's own stops go (set before it serves anybody).
    void setPoster(Poster poster) EXCLUDES(posterMutex_);
    BaseMediaTalk(const BaseMediaTalk&) = delete;
    BaseMediaTalk& operator=(const BaseMediaTalk&) = delete;

    // One payload of the RTP unpacker (MEDIA_AUDIO or MEDIA_VIDEO); live view takes none.
    virtual void onRtpPayload(const char* data, int len, int type);

    // The connections answers go out on; may change at any time (null: none).
    void setCloudSender(std::shared_ptr<ISend> sender);
    void setUdpSender(std::shared_ptr<ISend> sender);
    // Uses a set shared with others from now on (before the session serves anybody).
    void shareSenders(std::shared_ptr<MediaSenders> senders) EXCLUDES(senderMutex_);

    // Port of a local requester's answers when its device has no SIP agent (8995); tests move it.
    static void setDefaultPeerPort(int port);
    static int defaultPeerPort();
    // Where a local requester's answers to a talk request go: the SIP agent of the request's audio device
    // when it has one (its answer 0 goes there as well), otherwise the default peer port.
    static int localReplyPort(const JsonObject& req);
    // The address of a talk device (its tb_device dev_ip) for sendReq; set once at wiring time.
    static void setTalkDeviceIpLookup(std::function<std::string(const std::string& deviceId)> lookup);

    // -1 for null data or len not above 0; otherwise packs (packets come back through the fan-out on the
    // same call) and returns 0. Internet engines get each packet as it is made; local engines get the
    // call's packets together once it is packed (one batch per engine: a few system calls per frame).
    int rtpPacketize(const char* data, int len, int type);
    int rtpUnpacketize(const char* rtp, int len, int type);
    static void onRtpPacket(char* rtp, int len, int type, int marker, void* user);
    static void onRtpUnpacked(const char* data, int len, int type, void* user);
    // Local engines, then internet engines, each in session id order (inside rtpPacketize the packet is
    // kept for the local engines' batch instead).
    void sendRtpPacket(const char* rtp, int len, int type, int marker);
    void sendToLocalPeers(const char* rtp, int len, int type);
    void sendToPeers(const char* rtp, int len, int type, int marker);

    // Stored requests. addRequest keeps an existing entry and returns false then.
    bool addRequest(const std::string& sessionId, RequestPtr req) EXCLUDES(requestMutex_);
    RequestPtr findRequest(const std::string& sessionId) EXCLUDES(requestMutex_);
    void removeRequest(const std::string& sessionId) EXCLUDES(requestMutex_);
    void clearRequests() EXCLUDES(requestMutex_);
    std::vector<RequestPtr> requests() EXCLUDES(requestMutex_);

    // Internet engines. Deleting takes the engine out under the lock and stops it outside.
    bool addPeerEngine(const std::string& sessionId, std::shared_ptr<PeerEngine> engine);
    void deletePeerEngine(const std::string& sessionId);
    void clearPeerEngines();
    bool peerEnginesEmpty();

    // Local engines, the same way.
    bool addLocalPeerEngine(const std::string& sessionId, std::shared_ptr<LocalPeerEngine> engine);
    std::shared_ptr<LocalPeerEngine> findLocalPeerEngine(const std::string& sessionId);
    void deleteLocalPeerEngine(const std::string& sessionId);
    void clearLocalPeerEngines();
    bool localPeerEnginesEmpty();

    // Answers the stored request of sessionId; 0 when sent or nothing to send, -1 null id, -2 no request.
    int sendResp(const char* sessionId, const char* sdp, int sdpLen, const char* destIp, int destPort,
                 int resultCode);
    // The same answer with an empty SDP for a given request; a local one goes to its "sourceIp" at the
    // default peer port.
    void sendEmptyResp(const JsonObject& req, int resultCode);
    // The gateway's "req" to the computer talk device of the request's head "to", or to destIp when given
    // (the SIP agent of the calling device); 0, -1, -2 as sendResp, and -1 when the socket refuses it.
    int sendReq(const char* sessionId, const char* sdp, int sdpLen, const char* destIp, int destPort);

    // The engines' SDP callbacks (registered through platform::trampoline): an internet engine's SDP
    // answers the stored request with 0; a local engine's answers it, or goes to the computer talk
    // device as the gateway's own "req" when the request came from a device.
    void onCloudSdp(const char* sessionId, const char* sdp, int len);
    void onLocalSdp(const char* sessionId, const char* sdp, int len, const char* destIp, int destPort);

  protected:
    void stopAllEngines();
    // What a derived session stops in close, after the engines (its timers, its device's media).
    virtual void onClose() {}

    // Forgets one client: its engines and its stored request.
    void removeSession(const std::string& sessionId);
    // Answers a client's request with an empty SDP and forgets the client (a failure of its start).
    void refuse(const std::string& sessionId, const JsonObject& req, int resultCode);
    // The session ends a client itself: the stored request of sessionId is answered with resultCode
    // (cloud and local requesters; the SIP agent that took a device's call gets a stop) and a copy of it,
    // turned into `stopCmd` with head "Timeout",
    // goes to the poster, so the stop runs on the session's worker. 0; -1 no id or no stored request.
    int answerAndQueueStop(const char* sessionId, int resultCode, const char* stopCmd);
    // A "stopVideoTalk" of a device's call for the SIP agent that took it; nothing without an agent.
    void stopAgentCall(const JsonObject& req);
    // Hands a message to the poster; dropped when there is none.
    void postToWorker(std::unique_ptr<JsonObject> msg) EXCLUDES(posterMutex_);

  private:
    void deliver(const JsonObject& req, const std::string& text, const std::string& destIp, int destPort,
                 bool logLocal);
    std::shared_ptr<ISend> cloudSender();
    std::shared_ptr<ISend> udpSender();
    std::shared_ptr<MediaSenders> senders() EXCLUDES(senderMutex_);

    platform::Mutex posterMutex_;
    Poster poster_ GUARDED_BY(posterMutex_);

    platform::Mutex senderMutex_;
    std::shared_ptr<MediaSenders> senders_ GUARDED_BY(senderMutex_) = std::make_shared<MediaSenders>();

    std::unique_ptr<RtpHelper> rtp_;

    platform::Mutex requestMutex_;
    std::map<std::string, RequestPtr> requests_ GUARDED_BY(requestMutex_);

    // An engine map with the list the fan-out reads: the list is replaced whole on every change, so a
    // packet is sent without the lock while engines come and go (a stopped engine sends nothing).
    template <class Engine>
    class EngineMap {
      public:
        using List = std::vector<std::shared_ptr<Engine>>;
        bool add(const std::string& id, std::shared_ptr<Engine> engine) EXCLUDES(mutex_);
        std::shared_ptr<Engine> find(const std::string& id) EXCLUDES(mutex_);
        std::shared_ptr<Engine> take(const std::string& id) EXCLUDES(mutex_);
        std::map<std::string, std::shared_ptr<Engine>> takeAll() EXCLUDES(mutex_);
        bool empty() EXCLUDES(mutex_);
        std::shared_ptr<const List> list() EXCLUDES(mutex_);

      private:
        void rebuild() REQUIRES(mutex_);
        platform::Mutex mutex_;
        std::map<std::string, std::shared_ptr<Engine>> map_ GUARDED_BY(mutex_);
        std::shared_ptr<const List> list_ GUARDED_BY(mutex_) = std::make_shared<List>();
    };
    EngineMap<PeerEngine> peers_;
    EngineMap<LocalPeerEngine> locals_;
};

}  // namespace zvmg

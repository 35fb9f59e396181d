/*
 * Implements the video talk session: a client's request gets one peer engine (cloud or local), the
 * session registers with the device stream under the device's dev id, asks the device to talk, and
 * beginTalk adds it to the ticker. Device media enters through onDeviceMedia: video and RTP are
 * sent right away, while PCM waits in pcmBacklog_ until onTick takes one 160-byte chunk per period
 * and sends it A-law encoded. Client media goes the other way through dealPeerMedia and
 * onRtpPayload to the device. The atomics talking_, closed_, watchArmed_ and mediaSeen_ are shared
 * across threads without a lock; only the backlog, the device and the session id have mutexes.
 */
#include "media/videotalk/video_talk.h"

#include <cstring>

#include "media/session/media_session_limit.h"
#include "media/talk/talk_device_manager.h"
#include "platform/log.h"
#include "platform/sync/trampoline.h"

namespace zvmg {

VideoTalk::VideoTalk() : VideoTalk(Options{}) {}

VideoTalk::VideoTalk(Options options) : options_(options) {
    platform::MutexLock lock(pcmMutex_);
    // Reserves the backlog cap plus one chunk up front; with the default 32000 this is 32160
    // bytes.
    pcmBacklog_.reserve(options_.pcmBacklogBytes + kPcmChunkBytes);
}

VideoTalk::~VideoTalk() {
    // Made without create: the engines and the ticker stop here, before any member goes.
    close();
}

std::int64_t VideoTalk::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void VideoTalk::onClose() {
    // closed_ is set before the ticker removal so that a beginTalk running at the same time sees
    // it in its second check and undoes its own add.
    closed_ = true;
    watchArmed_ = false;
    talking_ = false;
    TalkTicker::getInstance().remove(this);
}

void VideoTalk::setTalkDevice(std::shared_ptr<TalkDevice> device) {
    platform::MutexLock lock(deviceMutex_);
    device_ = std::move(device);
}

std::shared_ptr<TalkDevice> VideoTalk::talkDevice() {
    platform::MutexLock lock(deviceMutex_);
    return device_;
}

std::string VideoTalk::currentSessionId() {
    platform::MutexLock lock(idMutex_);
    return currentSessionId_;
}

void VideoTalk::setCurrentSessionId(std::string id) {
    platform::MutexLock lock(idMutex_);
    currentSessionId_ = std::move(id);
}

void VideoTalk::beginTalk(const std::string& sessionId) {
    setCurrentSessionId(sessionId);
    // Starting a talk resets the watchdog: mediaSeen_ false lets the first device media arm it,
    // and lastMediaMs_ starts from now.
    lastMediaMs_ = nowMs();
    mediaSeen_ = false;
    watchArmed_ = false;
    if (closed_) return;
    talking_ = true;
    // The ticker keeps only a weak reference, so ticks stop by themselves once the last owner
    // drops the session.
    TalkTicker::getInstance().add(shared_from_this());
    // Closed meanwhile: onClose may have missed the add.
    if (closed_) {
        talking_ = false;
        TalkTicker::getInstance().remove(this);
    }
}

void VideoTalk::endTalk() {
    talking_ = false;
    watchArmed_ = false;
    // mediaSeen_ true means a media delivery already past its talking_ check cannot arm the
    // watchdog again after the stop.
    mediaSeen_ = true;
    TalkTicker::getInstance().remove(this);
    platform::MutexLock lock(pcmMutex_);
    // Audio left over from this talk must not open the next one.
    pcmBacklog_.clear();
}

int VideoTalk::reqTalk(RequestPtr req) {
    std::shared_ptr<TalkDevice> device = talkDevice();
    if (!device || !req) return -1;
    std::optional<DeviceTablePo> row = device->getTableRow();
    if (!row) return -2;
    const std::string sessionId = req->getBodyString("sessionId");
    const std::string reqType = req->getHeadString("reqType");
    // A device's call is routed before addRequest because reqLocalTalk stores the request itself.
    if (reqType == "deviceType") {
        reqLocalTalk(std::move(req));
        return 0;
    }
    if (!addRequest(sessionId, req)) {
        ZV_LOG_INFO("video talk request of session %s dropped: the session id is already stored",
                    sessionId.c_str());
        return -6;
    }
    const std::string devId = row->getDevId();
    if (devId.empty()) {
        // The stored request is taken back out, so the same session id can be tried again.
        removeRequest(sessionId);
        return -3;
    }
    // Registration comes before the engine starts, so device media reaches this session as soon as
    // the device talks.
    TalkDeviceStream::getInstance().addVideoTalk(devId, shared_from_this());
    sinkId_ = devId;

    // Any other reqType starts no engine and sets no session id here; beginTalk sets the id only
    // after the device has accepted.
    if (reqType == "cloudType" || reqType == "localType") {
        const int rc = reqType == "cloudType" ? startCloud(sessionId, *req) : startLocal(sessionId, *req);
        if (rc != 0) {
            // Answered and forgotten already; the device hands its media to nobody.
            TalkDeviceStream::getInstance().removeVideoTalk(devId);
            return rc;
        }
        setCurrentSessionId(sessionId);
    }

    const int r = device->reqTalk(devId.c_str());
    if (r != 0) {
        ZV_LOG_INFO("video talk request to the device failed, devId = %s, result %d", devId.c_str(), r);
        const bool local = reqType == "localType";
        const std::string ip = req->getHeadString("sourceIp");
        // A local requester is answered at its sourceIp and reply port; a null address with port 0
        // leaves the answer to the cloud path.
        sendResp(sessionId.c_str(), "", 0, local ? ip.c_str() : nullptr, local ? localReplyPort(*req) : 0,
                 MEDIA_RESULT_OPEN_FAILED);
        // 1004 and the stop, which forgets the request and the engine on this worker.
        sendStopVideoTalk(sessionId.c_str());
        return -5;
    }
    beginTalk(sessionId);
    return 0;
}

// Used when MediaSessionLimit::make returns no engine: it logs with throttling, answers the
// requester with MEDIA_RESULT_OPEN_FAILED and gives reqTalk its -5.
int VideoTalk::refuseOverLimit(const std::string& sessionId, const JsonObject& req) {
    ZV_LOG_THROTTLED(limitLog_, ZV_LOG_ERROR,
                     "video talk %s refused: %d media sessions run, the limit (%llu more refused)",
                     sessionId.c_str(), MediaSessionLimit::max());
    refuse(sessionId, req, MEDIA_RESULT_OPEN_FAILED);
    return -5;
}

int VideoTalk::startCloud(const std::string& sessionId, const JsonObject& req) {
    ZV_LOG_INFO("internet video talk requested, sessionId = %s, devId = %s", sessionId.c_str(),
                req.getBodyString("audioDeviceId").c_str());
    // The three callbacks are trampolines bound to this, and the engine is stored by addPeerEngine
    // only once the hole request succeeds. A failed engine is stopped here and never stored.
    auto engine = MediaSessionLimit::make<PeerEngine>();
    if (!engine) return refuseOverLimit(sessionId, req);
    const auto sdp = platform::trampoline<&BaseMediaTalk::onCloudSdp, PeerEngine::SdpCallBack>(this);
    engine->setSdpCallBack(sdp.fn, sdp.user);
    const auto data = platform::trampoline<&VideoTalk::dealPeerMedia, PeerEngine::DataCallBack>(this);
    engine->setDataCallBack(data.fn, data.user);
    const auto stop = platform::trampoline<&VideoTalk::sendStopVideoTalk, PeerEngine::StopCallBack>(this);
    engine->setStopCallBack(stop.fn, stop.user);
    engine->setSessionId(sessionId.c_str());
    const int n = engine->reqPeerHole(2);
    if (n != 0) {
        ZV_LOG_INFO("%s %d : reqPeerHole failed nRet = %d", "VideoTalk::reqTalk", 112, n);
        engine->stopPeerHole();
        refuse(sessionId, req, MEDIA_RESULT_OPEN_FAILED);
        return n;
    }
    const std::string cuSdp = req.getBodyString("cuSdp");
    // The client's SDP is given only after reqPeerHole has succeeded.
    engine->setRemoteSdp(cuSdp.c_str(), static_cast<int>(cuSdp.size()));
    addPeerEngine(sessionId, std::move(engine));
    return 0;
}

void VideoTalk::hookLocalEngine(LocalPeerEngine& engine) {
    const auto sdp = platform::trampoline<&BaseMediaTalk::onLocalSdp, LocalPeerEngine::SdpCallBack>(this);
    engine.setSdpCallBack(sdp.fn, sdp.user);
    const auto data = platform::trampoline<&VideoTalk::dealPeerMedia, LocalPeerEngine::DataCallBack>(this);
    engine.setDataCallBack(data.fn, data.user);
    // An engine timeout is routed to sendStopVideoTalk, so the client gets 1004 and the stop is
    // queued like any other end.
    const auto stop =
        platform::trampoline<&VideoTalk::sendStopVideoTalk, LocalPeerEngine::TimeoutCallBack>(this);
    engine.setTimeoutCallBack(stop.fn, stop.user);
}

int VideoTalk::startLocal(const std::string& sessionId, const JsonObject& req) {
    const std::string devId = req.getBodyString("audioDeviceId");
    ZV_LOG_INFO("local video talk requested, sessionId = %s, devId = %s", sessionId.c_str(), devId.c_str());
    auto engine = MediaSessionLimit::make<LocalPeerEngine>(options_.localTimings);
    if (!engine) return refuseOverLimit(sessionId, req);
    // The engine is stored before reqVideoTalk, because the answer carrying the gateway's SDP is
    // sent during that call.
    addLocalPeerEngine(sessionId, engine);
    const std::string sourceIp = req.getHeadString("sourceIp");
    const std::string cuSdp = req.getBodyString("cuSdp");
    engine->setSessionId(sessionId.c_str());
    engine->setPeerAccount(devId.c_str());
    hookLocalEngine(*engine);
    engine->setRemoteIp(sourceIp.c_str());
    engine->setRemoteSdp(cuSdp.c_str(), static_cast<int>(cuSdp.size()));
    // The answer 0 with the gateway's SDP goes out inside this call.
    const int rc = engine->reqVideoTalk(2);
    if (rc != 0) {
        ZV_LOG_INFO("local peer engine of video talk %s did not start, result %d", sessionId.c_str(), rc);
        refuse(sessionId, req, MEDIA_RESULT_OPEN_FAILED);
        return -5;
    }
    return 0;
}

// A device's call answers nobody on failure: each error only returns its code, and removeSession
// undoes the stored request and engine when the engine does not start.
int VideoTalk::reqLocalTalk(RequestPtr req) {
    std::shared_ptr<TalkDevice> device = talkDevice();
    if (!req || !device) return -1;
    std::optional<DeviceTablePo> row = device->getTableRow();
    if (!row || row->getDevId().empty()) return -2;
    const std::string devId = row->getDevId();
    auto engine = MediaSessionLimit::make<LocalPeerEngine>(options_.localTimings);
    if (!engine) {
        ZV_LOG_THROTTLED(limitLog_, ZV_LOG_ERROR,
                         "call of device %s not served: %d media sessions run, the limit (%llu more)",
                         devId.c_str(), MediaSessionLimit::max());
        return -5;
    }
    std::string peerIp = req->getBodyString("deviceIp");
    // A device with a SIP agent is answered by its agent on this host: the talk's media and its stop come
    // from there (the latest value set is the one read).
    if (LocalPeerEngine::sipAgentPort(devId) > 0) {
        peerIp = "127.0.0.1";
        req->setBodyString("deviceIp", peerIp);
    }
    const std::string sessionId = req->getBodyString("sessionId");
    if (!addRequest(sessionId, req)) {
        ZV_LOG_INFO("device call of session %s dropped: the session id is already stored", sessionId.c_str());
        return -6;
    }
    addLocalPeerEngine(sessionId, engine);
    engine->setSessionId(sessionId.c_str());
    engine->setPeerAccount(devId.c_str());
    engine->setRemoteIp(peerIp.c_str());
    hookLocalEngine(*engine);
    // The gateway's own "req" with its SDP goes to the called computer inside this call.
    const int rc = engine->reqVideoTalk(2);
    if (rc != 0) {
        ZV_LOG_INFO("local peer engine of device call %s did not start, result %d", sessionId.c_str(), rc);
        removeSession(sessionId);
        return -5;
    }
    // Unlike reqTalk, the device stream registration waits until the engine has started, so a
    // failure leaves nothing registered there.
    TalkDeviceStream::getInstance().addVideoTalk(devId, shared_from_this());
    sinkId_ = devId;
    beginTalk(sessionId);
    return 0;
}

int VideoTalk::dealTalkResp(std::unique_ptr<JsonObject> resp) {
    if (!resp || !talkDevice()) return -1;
    const std::string sessionId = resp->getBodyString("sessionId");
    const std::string cuSdp = resp->getBodyString("cuSdp");
    // Only the answer for the current session is taken; an empty id never matches, even when no
    // talk is current.
    if (sessionId.empty() || sessionId != currentSessionId()) return -2;
    std::shared_ptr<LocalPeerEngine> engine = findLocalPeerEngine(sessionId);
    if (!engine) return -2;
    // An answer without SDP keeps the engine's earlier remote SDP.
    if (!cuSdp.empty()) engine->setRemoteSdp(cuSdp.c_str(), static_cast<int>(cuSdp.size()));
    const std::string from = resp->getHeadString("from");
    const std::string to = resp->getHeadString("to");
    if (to.empty()) return -4;
    std::shared_ptr<TalkDevice> target = TalkDeviceManager::getInstance().findDevice(to);
    if (!target) return -2;
    const std::string sdkType = target->getPluginName();
    // A nonzero resultCode refuses at the target device and reposts the answer as a stop; a zero
    // resultCode accepts.
    if (resp->getHeadInt("resultCode") != 0) {
        target->refuseTalk(from.c_str(), to.c_str(), sdkType);
        // The refusal becomes this session's stop; as a request, so the manager does not drop it.
        resp->delHeadString("cmd");
        resp->setHeadString("cmd", "stopVideoTalk");
        resp->delHeadString("msgType");
        resp->setHeadString("msgType", "req");
        postToWorker(std::move(resp));
        return 0;
    }
    target->acceptTalk(from.c_str(), to.c_str(), sdkType);
    return 0;
}

// For example, a stored "cloudType" request matches any "cloudType" stop. A stored "localType"
// matches only a "localType" stop from the same sourceIp. A stored "deviceType" matches a
// "deviceType" stop, or a "localType" stop whose sourceIp equals the stored deviceIp.
bool VideoTalk::sameRequester(const JsonObject& stored, const JsonObject& stop) {
    const std::string storedType = stored.getHeadString("reqType");
    const std::string stopType = stop.getHeadString("reqType");
    if (storedType == "deviceType") {
        // The talk's own stop (a copy of the call), or the called computer's.
        return stopType == "deviceType" || (stopType == "localType" && stop.getHeadString("sourceIp") ==
                                                                           stored.getBodyString("deviceIp"));
    }
    if (storedType != stopType) return false;
    return storedType != "localType" || stored.getHeadString("sourceIp") == stop.getHeadString("sourceIp");
}

int VideoTalk::stopTalk(const JsonObject& msg) {
    std::shared_ptr<TalkDevice> device = talkDevice();
    if (!device) return -1;
    const std::string sessionId = msg.getBodyString("sessionId");
    if (sessionId.empty()) return -1;
    const std::string current = currentSessionId();
    if (sessionId != current) {
        ZV_LOG_INFO("stop video talk failed: session ids differ, current = %s, received = %s",
                    current.c_str(), sessionId.c_str());
        return -2;
    }
    const std::string audioDeviceId = msg.getBodyString("audioDeviceId");
    if (audioDeviceId.empty()) return -2;
    if (!device->getTableRow()) return -3;
    // A stop is accepted when no request is stored for the session; only a stored request from
    // another requester refuses it.
    if (RequestPtr stored = findRequest(sessionId); stored && !sameRequester(*stored, msg)) {
        ZV_LOG_INFO("stop of video talk %s refused: it comes from another requester", sessionId.c_str());
        return -2;
    }
    // The ticker and the backlog stop first, then the device, then the engines. Clearing the
    // requests and the session id last makes any later stop for this id return -2.
    endTalk();
    device->stopTalk();
    // Both maps: a talk has one engine, of whichever kind its requester needed.
    stopAllEngines();
    ZV_LOG_INFO("video talk stops, sessionId = %s, audioDeviceId = %s", sessionId.c_str(),
                audioDeviceId.c_str());
    clearRequests();
    setCurrentSessionId({});
    return 0;
}

void VideoTalk::notifyDevBusy() {
    const std::string sessionId = currentSessionId();
    if (sessionId.empty()) return;
    // Without a stored request for the current session nothing is answered or stopped.
    RequestPtr req = findRequest(sessionId);
    if (!req) return;
    ZV_LOG_INFO("VOIP Dev [%s] Is Busing", req->getBodyString("audioDeviceId").c_str());
    answerAndQueueStop(sessionId.c_str(), MEDIA_RESULT_BUSY, "stopVideoTalk");
}

int VideoTalk::notifyDevEnded(const std::string& renderId) {
    const std::string sessionId = currentSessionId();
    // A session that is not talking ignores the report, so an end reported after a stop queues no
    // second stop.
    if (sessionId.empty() || !talking_) return -1;
    RequestPtr req = findRequest(sessionId);
    std::shared_ptr<TalkDevice> device = talkDevice();
    if (!req || !device) return -1;
    // Only the plug-in session of this talk: the device's own, or for a device's call the called
    // computer's session (before the answer the device has none yet).
    const bool ours = !renderId.empty() &&
                      (renderId == device->getRenderId() || (req->getHeadString("reqType") == "deviceType" &&
                                                             req->getHeadString("to") == renderId));
    if (!ours) return -2;
    ZV_LOG_INFO("video talk %s ended by the device side (%s)", sessionId.c_str(), renderId.c_str());
    sendStopVideoTalk(sessionId.c_str());
    return 0;
}

void VideoTalk::endForDeletedDevice() {
    const std::string sessionId = currentSessionId();
    // The queued stop finds no device any more; the answer is what the client gets.
    if (!sessionId.empty()) sendStopVideoTalk(sessionId.c_str());
    // close runs even when no talk was current, so the engines stop and no new talk can begin.
    close();
}

void VideoTalk::sendStopVideoTalk(const char* sessionId) {
    answerAndQueueStop(sessionId, MEDIA_RESULT_ENDED, "stopVideoTalk");
}

void VideoTalk::onDeviceMedia(const char* data, long len, long type) {
    // Runs on plug-in threads; deliveries after endTalk are ignored.
    if (!data || len <= 0 || !talking_) return;
    lastMediaMs_ = nowMs();
    // The stream-beat check starts with the first media of the talk.
    if (!mediaSeen_.exchange(true)) watchArmed_ = true;
    // The length is clamped to 2^30 so that it fits an int.
    const int n = static_cast<int>(std::min<long>(len, 1 << 30));
    switch (type) {
        case TALK_DATA_VIDEO:
            // Led by a start code, which the packer reads itself.
            if (n > 4) rtpPacketize(data, n, MEDIA_VIDEO);
            break;
        case TALK_DATA_PCM: {
            std::size_t dropped = 0;
            {
                platform::MutexLock lock(pcmMutex_);
                pcmBacklog_.append(data, static_cast<std::size_t>(n));
                // Worked case with the cap at 32000: the backlog holds 31990 and 320 bytes arrive,
                // making 32310. The excess of 310 rounds up to 320, two chunks, and 31990 remain.
                // Because only whole chunks are erased, the chunk boundaries stay where they were.
                if (pcmBacklog_.size() > options_.pcmBacklogBytes) {
                    // Whole chunks of the oldest audio go, so the rest stays in step.
                    dropped = pcmBacklog_.size() - options_.pcmBacklogBytes;
                    dropped += (kPcmChunkBytes - dropped % kPcmChunkBytes) % kPcmChunkBytes;
                    // The clamp matters when rounding passes the size: with a cap of 0 and 100
                    // bytes held, 160 becomes 100.
                    dropped = std::min(dropped, pcmBacklog_.size());
                    pcmBacklog_.erase(0, dropped);
                }
            }
            if (dropped > 0) {
                pcmDropped_ += dropped;
                ZV_LOG_THROTTLED(pcmDropLog_, ZV_LOG_ERROR,
                                 "device audio arrives faster than it plays: %zu bytes dropped (%llu more)",
                                 dropped);
            }
            break;
        }
        case TALK_DATA_RTP_AUDIO:
            sendRtpPacket(data, n, RTP_AUDIO, 1);
            break;
        case TALK_DATA_RTP_VIDEO:
            sendRtpPacket(data, n, RTP_VIDEO, 1);
            break;
        default:
            break;
    }
}

// Called every 10 ms on the ticker thread. Taking at most one 160-byte chunk per tick plays 8 kHz
// 16-bit audio at its own rate, however the device delivers it.
void VideoTalk::onTick(std::chrono::steady_clock::time_point now) {
    if (!talking_) return;
    char pcm[kPcmChunkBytes];
    bool have = false;
    {
        platform::MutexLock lock(pcmMutex_);
        // Less than a chunk waits for the next delivery.
        if (pcmBacklog_.size() >= static_cast<std::size_t>(kPcmChunkBytes)) {
            std::memcpy(pcm, pcmBacklog_.data(), kPcmChunkBytes);
            pcmBacklog_.erase(0, kPcmChunkBytes);
            have = true;
        }
    }
    if (have) {
        short samples[kPcmChunkBytes / 2];
        // Copying into a short array gives the encoder aligned samples without reinterpreting the
        // byte buffer.
        std::memcpy(samples, pcm, sizeof samples);
        // A chunk is sent only when the encoder yields exactly 80 bytes; otherwise it is dropped.
        if (encoder_.encode(samples, alaw_, kPcmChunkBytes, kAlawChunkBytes, false) == kAlawChunkBytes)
            rtpPacketize(alaw_, kAlawChunkBytes, MEDIA_AUDIO);
    }
    const std::int64_t nowMsValue =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Both times come from steady_clock, so they compare directly. With a 15000 ms timeout and the
    // last media at 1000 ms, a tick at 16001 ms fires. exchange(false) lets only one check win
    // against a concurrent disarm, so the stop is queued once.
    if (watchArmed_ && nowMsValue - lastMediaMs_.load() > options_.silenceTimeout.count() &&
        watchArmed_.exchange(false)) {
        ZV_LOG_INFO("streamBeatCheck,streamBeatCheck,streamBeatCheck,streamBeatCheck");
        sendStopVideoTalk(currentSessionId().c_str());
    }
}

// Runs on engine threads. The device's plug-in name picks the path: one SDK takes raw video and
// audio, two others get audio through rtpUnpacketize and onRtpPayload, and any other drops the
// media.
void VideoTalk::dealPeerMedia(const char* data, int len, int kind) {
    if (!data || len <= 0) return;
    std::shared_ptr<TalkDevice> device = talkDevice();
    if (!device) return;
    const std::string sdkType = device->getPluginName();
    if (kind == PEER_DATA_VIDEO) {
        if (sdkType == kZvorLinuxSdk) device->sendVideoData(data, len, kZvorLinuxSdk);
    } else if (kind == PEER_DATA_AUDIO) {
        if (sdkType == kZvorLinuxSdk)
            device->sendAudioData(data, len, kZvorLinuxSdk);
        else if (sdkType == kPeerTechSdk || sdkType == kWinSdk)
            rtpUnpacketize(data, len, RTP_AUDIO);
    }
}

// A-law carries one byte per sample, and each sample decodes to two PCM bytes, so the input
// consumed is half the output. A 400-byte payload, for example, decodes as 512 bytes (256
// consumed) and then 288 bytes (144 consumed).
void VideoTalk::onRtpPayload(const char* data, int len, int type) {
    if (!data || len <= 0 || type != MEDIA_AUDIO) return;
    std::shared_ptr<TalkDevice> device = talkDevice();
    if (!device) return;
    // A long payload is decoded in parts of what the buffer holds.
    short pcm[256];
    int used = 0;
    while (used < len) {
        const int bytes = decoder_.decode(data + used, pcm, len - used, static_cast<int>(sizeof pcm), false);
        // A decode that yields nothing ends the loop, so bad input cannot spin forever.
        if (bytes <= 0) break;
        device->sendAudioData(reinterpret_cast<const char*>(pcm), bytes, kPeerTechSdk);
        used += bytes / 2;
    }
}

}  // namespace zvmg

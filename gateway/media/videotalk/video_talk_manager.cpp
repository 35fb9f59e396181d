#include "media/videotalk/video_talk_manager.h"

#include "core/messages/json_writer.h"
#include "core/messages/message_ids.h"
#include "media/peer/local_peer_engine.h"
#include "media/talk/talk_device_manager.h"
#include "media/talk/talk_device_stream.h"
#include "platform/log.h"

namespace zvmg {

VideoTalkManager& VideoTalkManager::getInstance() {
    // Never destroyed: sessions and workers may still be in use by other threads at process exit.
    static VideoTalkManager* instance = new VideoTalkManager();
    return *instance;
}

VideoTalkManager::VideoTalkManager() : VideoTalkManager(Options{}) {}

VideoTalkManager::VideoTalkManager(Options options) : options_(options) {}

VideoTalkManager::~VideoTalkManager() {
    stop();
    clearVideoTalks();
}

int VideoTalkManager::start() {
    return workers_.start(
        MSG_TYPE_VIDEO_TALK, [this](std::unique_ptr<JsonObject> msg) { dealRecMsg(std::move(msg)); },
        options_.worker);
}

int VideoTalkManager::stop() {
    return workers_.stop();
}

void VideoTalkManager::setTcpClient(std::shared_ptr<ISend> client) {
    senders_->setCloud(std::move(client));
}

void VideoTalkManager::setUdpSocket(std::shared_ptr<ISend> socket) {
    senders_->setUdp(std::move(socket));
}

std::string VideoTalkManager::replyText(const JsonObject& req, int resultCode) {
    JsonWriter w;
    w.beginObject()
        .add("msgId", req.getHeadString("msgId"))
        .add("msgType", "resp")
        .add("cmd", req.getHeadString("cmd"))
        .add("from", req.getHeadString("to"))
        .add("to", req.getHeadString("from"))
        .add("resultCode", resultCode)
        .beginArray("data")
        .beginObject()
        .add("videoDeviceId", req.getBodyString("videoDeviceId"))
        .add("audioDeviceId", req.getBodyString("audioDeviceId"))
        .add("sessionId", req.getBodyString("sessionId"))
        .add("nodeType", "MG")
        .endObject()
        .endArray()
        .endObject();
    return w.take() + "\n";
}

std::string VideoTalkManager::notifyText(const JsonObject& msg) {
    JsonWriter w;
    w.beginObject();
    for (const char* key : {"msgId", "msgType", "cmd", "from", "to"}) w.add(key, msg.getHeadString(key));
    w.beginArray("data").beginObject().add("businessType", msg.getBodyString("businessType"));
    w.endObject().endArray().endObject();
    return w.take() + "\n";
}

void VideoTalkManager::reply(const JsonObject& req, int resultCode) {
    const std::string text = replyText(req, resultCode);
    std::shared_ptr<ISend> cloud = senders_->cloud();
    std::shared_ptr<ISend> udp = senders_->udp();
    // Only cloud and local requesters are answered; a device's own call is not.
    deliverMediaText(req, text, cloud.get(), udp.get(), req.getHeadString("sourceIp"),
                     BaseMediaTalk::localReplyPort(req));
}

int VideoTalkManager::postMsg(std::unique_ptr<JsonObject> msg) {
    if (!msg) return -1;
    const std::string id = msg->getBodyString("audioDeviceId");
    if (id.empty()) return -1;
    const std::string cmd = msg->getHeadString("cmd");
    const std::string sessionId = msg->getBodyString("sessionId");
    const std::size_t sessionIdBytes = sessionId.size();
    if (!isAcceptableId(id) || !isAcceptableId(sessionId)) {
        ZV_LOG_THROTTLED(
            longIdLog_, ZV_LOG_ERROR,
            "%.32s refused: audioDeviceId of %zu bytes, sessionId of %zu bytes (at most %zu bytes "
            "each, no control characters; %llu more refused)",
            cmd.c_str(), id.size(), sessionIdBytes, kMaxIdBytes);
        return -1;
    }
    if (!findVideoTalk(id) && !TalkDeviceManager::getInstance().findDevice(id)) {
        // Nothing is kept for an id nobody configured: no session and no worker entry.
        if (cmd == "reqVideoTalk" && msg->getHeadString("msgType") != "resp") {
            ZV_LOG_INFO("video talk device does not exist, audioDeviceId = %s", id.c_str());
            reply(*msg, MEDIA_RESULT_UNKNOWN_DEVICE);
        } else {
            ZV_LOG_THROTTLED(unknownLog_, ZV_LOG_INFO,
                             "%.32s for unknown talk device %s dropped (%llu more dropped)", cmd.c_str(),
                             id.c_str());
        }
        return -3;
    }
    return workers_.postMsg(id, std::move(msg)) >= 0 ? 0 : -2;
}

std::shared_ptr<VideoTalk> VideoTalkManager::createVideoTalk(const std::string& id,
                                                             std::shared_ptr<TalkDevice> device) {
    auto session = BaseMediaTalk::create<VideoTalk>(options_.session);
    session->shareSenders(senders_);
    session->setPoster([this](std::unique_ptr<JsonObject> m) { postMsg(std::move(m)); });
    session->setTalkDevice(std::move(device));
    addVideoTalk(id, session);
    return session;
}

int VideoTalkManager::dealRecMsg(std::unique_ptr<JsonObject> msg) {
    if (!msg) return -1;
    const std::string audioDeviceId = msg->getBodyString("audioDeviceId");
    const std::string videoDeviceId = msg->getBodyString("videoDeviceId");
    const std::string sessionId = msg->getBodyString("sessionId");
    const std::string cmd = msg->getHeadString("cmd");
    const std::string msgType = msg->getHeadString("msgType");
    if (audioDeviceId.empty() || videoDeviceId.empty() || cmd.empty()) return -1;
    ZV_LOG_INFO("video talk message received, cmd = %s, audioDeviceId = %s, sessionId = %s", cmd.c_str(),
                audioDeviceId.c_str(), sessionId.c_str());

    std::shared_ptr<VideoTalk> session = findVideoTalk(audioDeviceId);
    if (cmd == "reqVideoTalk") {
        if (msgType == "resp") {
            if (session) session->dealTalkResp(std::move(msg));
            return -1;
        }
        const bool device = msg->getHeadString("reqType") == "deviceType";
        if (session && session->isTalking()) {
            ZV_LOG_INFO("video talk device is already talking, audioDeviceId = %s", audioDeviceId.c_str());
            if (!device) reply(*msg, MEDIA_RESULT_BUSY);
            return -1;
        }
        // The device as configured now (a changed configuration makes a new device object).
        std::shared_ptr<TalkDevice> talkDevice = TalkDeviceManager::getInstance().findDevice(audioDeviceId);
        if (!talkDevice) {
            ZV_LOG_INFO("video talk device does not exist, audioDeviceId = %s", audioDeviceId.c_str());
            if (!device) reply(*msg, MEDIA_RESULT_UNKNOWN_DEVICE);
            return -1;
        }
        if (session)
            session->setTalkDevice(std::move(talkDevice));
        else
            session = createVideoTalk(audioDeviceId, std::move(talkDevice));
        if (options_.beforeTalkRequest) options_.beforeTalkRequest(audioDeviceId);
        const int r = session->reqTalk(std::shared_ptr<JsonObject>(std::move(msg)));
        ZV_LOG_INFO("video talk requested, audioDeviceId = %s, sessionId = %s, result %d",
                    audioDeviceId.c_str(), sessionId.c_str(), r);
        // The device was deleted while this request ran: the delete may have looked for the session
        // before it was made, or ended it before the request registered it with the device stream, so it
        // is forgotten and ended here (its registration too, unless another session has taken it over).
        if (std::shared_ptr<TalkDevice> now = session->talkDevice(); now && now->retired()) {
            std::shared_ptr<VideoTalk> gone;
            {
                platform::MutexLock lock(mutex_);
                auto it = sessions_.find(audioDeviceId);
                if (it != sessions_.end() && it->second == session) {
                    gone = std::move(it->second);
                    sessions_.erase(it);
                }
            }
            TalkDeviceStream::getInstance().removeVideoTalk(audioDeviceId, session.get());
            if (gone)
                gone->endForDeletedDevice();
            else
                session->close();  // ended by the delete; what this request started after it ends too
        }
        return 0;
    }
    if (cmd == "stopVideoTalk") {
        if (msgType == "resp" || !session) return -1;
        ZV_LOG_INFO("video talk stop, audioDeviceId = %s, sessionId = %s", audioDeviceId.c_str(),
                    sessionId.c_str());
        session->stopTalk(*msg);
        return 0;
    }
    if (cmd == "videoTalkDevBusy") {
        if (!session) return -1;
        session->notifyDevBusy();
        return 0;
    }
    if (cmd == "videoTalkDevEnd") {
        if (!session) return -1;
        session->notifyDevEnded(msg->getBodyString("renderId"));
        return 0;
    }
    return 0;
}

void VideoTalkManager::forwardToClient(const JsonObject& msg, const std::string& ip) {
    std::shared_ptr<ISend> udp = senders_->udp();
    if (!udp || ip.empty()) return;
    const std::string text = notifyText(msg);
    // A device with a SIP account is answered by its agent on this machine (its port once it has
    // one); any other goes to the client's standard answer port at the address given.
    const int agent = LocalPeerEngine::sipAccountPort(msg.getHeadString("from"));
    const char* to = agent >= 0 ? "127.0.0.1" : ip.c_str();
    const int port = agent > 0 ? agent : BaseMediaTalk::defaultPeerPort();
    udp->sendData(text.data(), static_cast<int>(text.size()), to, port);
}

void VideoTalkManager::deleteVideoTalk(const std::string& audioDeviceId) {
    if (audioDeviceId.empty()) return;
    std::shared_ptr<VideoTalk> gone;
    {
        platform::MutexLock lock(mutex_);
        auto it = sessions_.find(audioDeviceId);
        if (it == sessions_.end()) return;
        gone = std::move(it->second);
        sessions_.erase(it);
    }
    ZV_LOG_INFO("deleteVideoTalk, szAudioDeviceId = %s", audioDeviceId.c_str());
    TalkDeviceStream::getInstance().removeVideoTalk(audioDeviceId);
    // Its client learns the end and its engines stop now; a worker or a media callback that still holds
    // the session keeps the object until it is done, but starts no talk on it.
    gone->endForDeletedDevice();
}

bool VideoTalkManager::addVideoTalk(const std::string& id, std::shared_ptr<VideoTalk> session) {
    if (id.empty() || !session) return false;
    platform::MutexLock lock(mutex_);
    return sessions_.emplace(id, std::move(session)).second;
}

std::shared_ptr<VideoTalk> VideoTalkManager::findVideoTalk(const std::string& id) {
    if (id.empty()) return nullptr;
    platform::MutexLock lock(mutex_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

void VideoTalkManager::clearVideoTalks() {
    std::map<std::string, std::shared_ptr<VideoTalk>> gone;
    {
        platform::MutexLock lock(mutex_);
        gone.swap(sessions_);
    }
    for (const auto& [id, session] : gone) {
        TalkDeviceStream::getInstance().removeVideoTalk(id);
        // Its engines stop now, whoever else still holds it.
        session->close();
    }
}

}  // namespace zvmg

#include "media/liveview/video_monitor.h"

#include <malloc.h>

#include "camera/onvif_video_device.h"
#include "media/camera/video_device_manager.h"
#include "media/record/record_monitor_manager.h"
#include "media/session/media_session_limit.h"
#include "platform/log.h"
#include "platform/sync/trampoline.h"

namespace zvmg {

VideoMonitor::VideoMonitor() : VideoMonitor(Options{}) {}

VideoMonitor::VideoMonitor(Options options) : options_(options) {}

VideoMonitor::~VideoMonitor() {
    // Frames first, then the engines: their callbacks reach this object, not only the base.
    closeDevice();
    stopAllEngines();
    // The camera's recorder goes with the session of its main stream.
    if (recordMonitor_) RecordMonitorManager::getInstance().removeMonitor(cameraId_);
}

bool VideoMonitor::sameRequester(const JsonObject& a, const JsonObject& b) {
    const std::string reqType = a.getHeadString("reqType");
    if (reqType != b.getHeadString("reqType")) return false;
    return reqType != "localType" || a.getHeadString("sourceIp") == b.getHeadString("sourceIp");
}

CameraRecord VideoMonitor::findCamera(const std::string& deviceId) {
    CameraRecord info = VideoDeviceManager::getInstance().findSyncedDevice(deviceId);
    if (!info) info = VideoDeviceManager::getInstance().findUnsyncedDevice(deviceId);
    return info;
}

int VideoMonitor::reqRealPlay(RequestPtr req) {
    if (!req) return -1;
    const std::string deviceId = req->getBodyString("deviceId");
    const std::string sessionId = req->getBodyString("sessionId");
    const std::string cmd = req->getHeadString("cmd");
    const std::string reqType = req->getHeadString("reqType");
    const bool record = cmd == "videoRecord";

    if (!record) {
        if (RequestPtr running = findRequest(sessionId)) {
            // Another requester must not take over (and so cut off) a running viewer: it is refused,
            // answered from its own request, and the running session stays as it is.
            if (!sameRequester(*running, *req)) {
                ZV_LOG_INFO("start of session %s refused: it runs for another requester", sessionId.c_str());
                sendEmptyResp(*req, MEDIA_RESULT_OPEN_FAILED);
                return -7;
            }
            // The same requester asking again replaces its client: the old engine is stopped.
            ZV_LOG_INFO("session %s requested again, the earlier one is replaced", sessionId.c_str());
            removeSession(sessionId);
        }
        addRequest(sessionId, req);
    }

    if (!camera_) {
        CameraRecord info = findCamera(deviceId);
        if (!info) {
            ZV_LOG_INFO("video device does not exist, deviceId = %s", deviceId.c_str());
            if (!record) refuse(sessionId, *req, MEDIA_RESULT_UNKNOWN_DEVICE);
            return -2;
        }
        // Written before the reader thread exists, which reads it.
        cameraId_ = deviceId;
        camera_ = std::make_unique<VideoDevice>();
        camera_->setDeviceInfo(std::move(info));
        if (openDevice() < 0) {
            ZV_LOG_INFO("open video device failed, deviceId = %s", deviceId.c_str());
            closeDevice();
            if (!record) refuse(sessionId, *req, MEDIA_RESULT_OPEN_FAILED);
            return -4;
        }
    }

    if (record) {
        attachRecordMonitor(deviceId);
        if (playing_) {
            ZV_LOG_INFO("video stream of device %s is already being captured", deviceId.c_str());
            return 0;
        }
        if (ensurePlaying() != 0) return -5;
        ZV_LOG_INFO("notifyAllPlay Success. video device id = %s", deviceId.c_str());
        return 0;
    }

    int rc = reqType == "localType" ? startLocal(sessionId, *req) : startCloud(sessionId, *req);
    if (rc != 0) return rc;

    if (!playing_ && ensurePlaying() != 0) {
        // The engine goes at once, so no answer 0 can follow the failure; the client gets 1011, then
        // 1004 with the session's own stop, which forgets the request on this worker.
        deleteLocalPeerEngine(sessionId);
        deletePeerEngine(sessionId);
        sendResp(sessionId.c_str(), "", 0,
                 reqType == "localType" ? req->getHeadString("sourceIp").c_str() : nullptr,
                 reqType == "localType" ? defaultPeerPort() : 0, MEDIA_RESULT_OPEN_FAILED);
        sendStopRealPlay(sessionId.c_str());
        return -5;
    }
    return 0;
}

int VideoMonitor::refuseOverLimit(const std::string& sessionId, const JsonObject& req) {
    ZV_LOG_THROTTLED(limitLog_, ZV_LOG_ERROR,
                     "session %s refused: %d media sessions run, the limit (%llu more refused)",
                     sessionId.c_str(), MediaSessionLimit::max());
    refuse(sessionId, req, MEDIA_RESULT_OPEN_FAILED);
    return -8;
}

int VideoMonitor::startLocal(const std::string& sessionId, const JsonObject& req) {
    auto engine = MediaSessionLimit::make<LocalPeerEngine>(options_.localTimings);
    if (!engine) return refuseOverLimit(sessionId, req);
    addLocalPeerEngine(sessionId, engine);
    const std::string deviceId = req.getBodyString("deviceId");
    const std::string sourceIp = req.getHeadString("sourceIp");
    const std::string cuSdp = req.getBodyString("cuSdp");
    engine->setSessionId(sessionId.c_str());
    engine->setPeerAccount(deviceId.c_str());
    const auto sdp = platform::trampoline<&BaseMediaTalk::onLocalSdp, LocalPeerEngine::SdpCallBack>(this);
    engine->setSdpCallBack(sdp.fn, sdp.user);
    const auto timeout =
        platform::trampoline<&VideoMonitor::sendStopRealPlay, LocalPeerEngine::TimeoutCallBack>(this);
    engine->setTimeoutCallBack(timeout.fn, timeout.user);
    engine->setRemoteIp(sourceIp.c_str());
    engine->setRemoteSdp(cuSdp.c_str(), static_cast<int>(cuSdp.size()));
    // The answer 0 with the gateway's SDP goes out inside this call, before the camera starts.
    int rc = engine->reqVideoTalk(1);
    if (rc != 0) {
        ZV_LOG_INFO("local peer engine of session %s did not start, result %d", sessionId.c_str(), rc);
        refuse(sessionId, req, MEDIA_RESULT_OPEN_FAILED);
        return -5;
    }
    return 0;
}

int VideoMonitor::startCloud(const std::string& sessionId, const JsonObject& req) {
    const std::string deviceId = req.getBodyString("deviceId");
    ZV_LOG_INFO("internet live view requested, sessionId = %s, deviceId = %s", sessionId.c_str(),
                deviceId.c_str());
    auto engine = MediaSessionLimit::make<PeerEngine>();
    if (!engine) return refuseOverLimit(sessionId, req);
    const auto sdp = platform::trampoline<&BaseMediaTalk::onCloudSdp, PeerEngine::SdpCallBack>(this);
    engine->setSdpCallBack(sdp.fn, sdp.user);
    const auto stop = platform::trampoline<&VideoMonitor::sendStopRealPlay, PeerEngine::StopCallBack>(this);
    engine->setStopCallBack(stop.fn, stop.user);
    engine->setSessionId(sessionId.c_str());
    int n = engine->reqPeerHole(1);
    if (n != 0) {
        ZV_LOG_INFO("P2P init failed, sessionId = %s, result %d", sessionId.c_str(), n);
        engine->stopPeerHole();
        refuse(sessionId, req, MEDIA_RESULT_OPEN_FAILED);
        return n;
    }
    ZV_LOG_INFO("P2P init success, sessionId = %s", sessionId.c_str());
    const std::string cuSdp = req.getBodyString("cuSdp");
    engine->setRemoteSdp(cuSdp.c_str(), static_cast<int>(cuSdp.size()));
    addPeerEngine(sessionId, std::move(engine));
    return 0;
}

int VideoMonitor::ensurePlaying() {
    if (!camera_) return -1;
    camera_->stopRealPlay();
    if (camera_->realPlay(linkMode_) != 0) {
        closeDevice();
        return -1;
    }
    playing_ = true;
    return 0;
}

void VideoMonitor::stopRealPlay(const JsonObject& req) {
    const std::string sessionId = req.getBodyString("sessionId");
    if (sessionId.empty()) return;
    RequestPtr stored = findRequest(sessionId);
    if (!stored) return;
    // Only the kind of client that started the session (and a local one only from its own address)
    // may stop it.
    if (!sameRequester(req, *stored)) {
        ZV_LOG_INFO("stop of session %s refused: it comes from another requester", sessionId.c_str());
        return;
    }
    ZV_LOG_INFO("live video stops, sessionId = %s", sessionId.c_str());
    removeSession(sessionId);
    if (linkMode_ == 1) stopDeviceIfIdle();
    // The last viewer gone ends a burst: what its requests and engines took goes back to the system.
    if (requests().empty()) malloc_trim(0);
}

void VideoMonitor::videoDataCallBack(char* data, int len, int code, int) {
    if (code == READ_FRAME_TIMEOUT) {
        ZV_LOG_INFO("video capture timed out, deviceId = %s", cameraId_.c_str());
        // Sessions stay; the next request or keep-alive starts the stream again.
        for (const RequestPtr& req : requests()) sendEmptyResp(*req, MEDIA_RESULT_STREAM_LOST);
        playing_ = false;
        return;
    }
    if (peerEnginesEmpty() && localPeerEnginesEmpty()) return;
    if (!data || len < 1) return;
    if (len > camera::kMaxFrameBytes) {
        std::uint64_t held = 0;
        if (bigFrameLog_.allow(held))
            ZV_LOG_ERROR("frame of %d bytes over the limit dropped, deviceId = %s (%llu more held back)", len,
                         cameraId_.c_str(), static_cast<unsigned long long>(held));
        return;
    }
    // Packed straight from the camera's buffer; the packets fan out on this call.
    rtpPacketize(data, len, MEDIA_VIDEO);
    ++framesPacked_;
}

int VideoMonitor::sendStopRealPlay(const char* sessionId) {
    answerAndQueueStop(sessionId, MEDIA_RESULT_ENDED, "stopRealPlay");
    return 0;
}

int VideoMonitor::openDevice() {
    if (!camera_) return -1;
    if (camera_->create() != 0) return -2;
    if (camera_->login(linkMode_) != 0) return -3;
    camera_->addDataCallBack(this);
    if (recorder_) camera_->addDataCallBack(recorder_);
    return 0;
}

int VideoMonitor::closeDevice() {
    if (!camera_) return -1;
    playing_ = false;
    // Joins the reader: no frame reaches this session after it.
    camera_->release();
    camera_.reset();
    return 0;
}

int VideoMonitor::reopenDevice() {
    if (!camera_) return 0;  // nothing open: the next request opens the new address
    const bool wasPlaying = playing_;
    closeDevice();
    CameraRecord info = findCamera(cameraId_);
    if (!info) return -1;
    camera_ = std::make_unique<VideoDevice>();
    camera_->setDeviceInfo(std::move(info));
    int rc = openDevice();
    if (rc < 0) {
        closeDevice();
    } else if (wasPlaying) {
        rc = ensurePlaying();
    }
    if (rc != 0) {
        // Viewers learn that their stream is gone, as with a lost stream; their sessions stay.
        ZV_LOG_INFO("video device %s did not open again at its new address", cameraId_.c_str());
        for (const RequestPtr& req : requests()) sendEmptyResp(*req, MEDIA_RESULT_STREAM_LOST);
        return -1;
    }
    ZV_LOG_INFO("video device %s opened again at its new address%s", cameraId_.c_str(),
                wasPlaying ? ", playing" : "");
    return 0;
}

int VideoMonitor::stopDeviceIfIdle() {
    if (!camera_) return -1;
    if (peerEnginesEmpty() && localPeerEnginesEmpty()) {
        camera_->stopRealPlay();
        playing_ = false;
    }
    return 0;
}

void VideoMonitor::attachRecordMonitor(const std::string& cameraId) {
    if (recordMonitor_) return;
    recordMonitor_ = RecordMonitorManager::getInstance().findOrCreateMonitor(cameraId);
    subscribeRecorder(recordMonitor_.get());
}

void VideoMonitor::subscribeRecorder(ICapedVideoDataCallBack* recorder) {
    // A replaced recorder gets no frame after this returns.
    if (recorder_ && recorder_ != recorder && camera_) camera_->removeDataCallBack(recorder_);
    recorder_ = recorder;
    if (recorder_ && camera_) camera_->addDataCallBack(recorder_);
}

}  // namespace zvmg

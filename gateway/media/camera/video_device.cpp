/*
 * Wraps one stream of one camera around the camera library's object. setDeviceInfo stores the
 * record, create makes the object, login chooses between an RTSP address and an ONVIF login, and
 * realPlay starts delivery. Frames then come back through the static frameCallBack into
 * dispatchData, which hands them to the subscribed receivers. The receiver list is replaced as a
 * whole under a mutex and read as a snapshot, so subscribing never disturbs a frame being
 * dispatched. release frees the camera object, and the destructor runs it as well.
 */
#include "media/camera/video_device.h"

#include <algorithm>

#include "platform/log.h"

namespace zvmg {

VideoDevice::~VideoDevice() {
    // The owner releases first; this only makes sure no reader outlives the receivers' list.
    release();
}

void VideoDevice::setDeviceInfo(std::shared_ptr<const DeviceTablePo> record) {
    record_ = std::move(record);
}

int VideoDevice::create() {
    // create needs a record first: setDeviceInfo must come before it.
    if (!record_) return -1;
    camera_.reset(createOnvifVideoDevice());
    if (!camera_) {
        ZV_LOG_ERROR("camera %s: the camera library made no camera object", record_->getDevId().c_str());
        return -1;
    }
    return 0;
}

int VideoDevice::login(int streamType) {
    if (!record_ || !camera_) return -1;
    // streamType 0 picks the main address and any other value picks the sub one; for example, 1
    // uses getSubRtspUri.
    const std::string& uri = streamType == 0 ? record_->getMainRtspUri() : record_->getSubRtspUri();
    // The stream is pulled by its RTSP address; no ONVIF session is needed for it.
    if (!uri.empty()) return 0;
    if (camera_->init() != 0) return -1;
    return camera_->login(record_->getDevIp().c_str(), record_->getDevPort(),
                          record_->getDevLoginUser().c_str(), record_->getDevLoginPwd().c_str()) == 0
               ? 0
               : -1;
}

int VideoDevice::realPlay(int streamType) {
    if (!camera_) return -1;
    // This local copy holds the record for the whole call, even if record_ is replaced meanwhile.
    std::shared_ptr<const DeviceTablePo> record = record_;
    const std::string id = record ? record->getDevId() : std::string();
    ZV_LOG_INFO("camera %s: playing stream %d requested", id.c_str(), streamType);
    streamType_ = streamType;
    // Set before play too, so the first key frame is not lost.
    camera_->setDataCallBack(&VideoDevice::frameCallBack, this);
    int rc;
    // Without a record the address is empty, so play falls back to the camera library's realPlay
    // by stream type.
    const std::string uri = !record           ? std::string()
                            : streamType == 0 ? record->getMainRtspUri()
                                              : record->getSubRtspUri();
    if (!uri.empty())
        rc = camera_->realPlayByUrl(uri.c_str(), record->getDevLoginUser().c_str(),
                                    record->getDevLoginPwd().c_str());
    else
        rc = camera_->realPlay(streamType);
    camera_->setDataCallBack(&VideoDevice::frameCallBack, this);
    if (rc == 0)
        ZV_LOG_INFO("camera %s: stream %d plays", id.c_str(), streamType);
    else
        ZV_LOG_INFO("camera %s: stream %d does not play, result %d", id.c_str(), streamType, rc);
    return rc;
}

int VideoDevice::stopRealPlay() {
    if (!camera_) return -1;
    camera_->stopRealPlay();
    return 0;
}

int VideoDevice::release() {
    // Returns 0 with no camera object, so a second call, such as from the destructor after the
    // owner's own release, does nothing.
    if (!camera_) return 0;
    camera_->uninit();
    // Deleting the camera object joins its reader thread.
    camera_.reset();
    return 0;
}

void VideoDevice::addDataCallBack(ICapedVideoDataCallBack* receiver) {
    if (!receiver) return;
    std::lock_guard lock(receiversMutex_);
    // The duplicate check matters because a receiver listed twice would get every frame twice.
    if (std::find(receivers_->begin(), receivers_->end(), receiver) != receivers_->end()) return;
    // Copy, append, then publish: a dispatch already holding the old snapshot keeps iterating that
    // unchanged list.
    auto next = std::make_shared<Receivers>(*receivers_);
    next->push_back(receiver);
    receivers_ = std::move(next);
}

void VideoDevice::frameCallBack(char* data, int len, void* user, int code, int reserved) {
    // With a null user there is no device to dispatch to, and the frame is dropped.
    if (!user) return;
    static_cast<VideoDevice*>(user)->dispatchData(data, len, code, reserved);
}

void VideoDevice::dispatchData(char* data, int len, int code, int reserved) {
    std::shared_ptr<const Receivers> receivers;
    {
        std::lock_guard lock(receiversMutex_);
        receivers = receivers_;
    }
    // Receivers run without the lock: one may subscribe another from inside its call.
    for (ICapedVideoDataCallBack* r : *receivers) r->videoDataCallBack(data, len, code, reserved);
}

}  // namespace zvmg

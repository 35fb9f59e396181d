#include "media/camera/video_device.h"

#include "platform/log.h"
#include "platform/sync/trampoline.h"

namespace zvmg {

VideoDevice::~VideoDevice() {
    // The owner releases first; this only makes sure no reader outlives the receivers' list.
    release();
}

void VideoDevice::setDeviceInfo(std::shared_ptr<const DeviceTablePo> record) {
    record_ = std::move(record);
}

int VideoDevice::create() {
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
    std::shared_ptr<const DeviceTablePo> record = record_;
    const std::string id = record ? record->getDevId() : std::string();
    ZV_LOG_INFO("camera %s: playing stream %d requested", id.c_str(), streamType);
    streamType_ = streamType;
    // Set before play too, so the first key frame is not lost.
    const auto frames = platform::trampoline<&VideoDevice::dispatchData, CameraDataCallBack>(this);
    camera_->setDataCallBack(frames.fn, frames.user);
    int rc;
    const std::string uri = !record           ? std::string()
                            : streamType == 0 ? record->getMainRtspUri()
                                              : record->getSubRtspUri();
    if (!uri.empty())
        rc = camera_->realPlayByUrl(uri.c_str(), record->getDevLoginUser().c_str(),
                                    record->getDevLoginPwd().c_str());
    else
        rc = camera_->realPlay(streamType);
    camera_->setDataCallBack(frames.fn, frames.user);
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
    if (!camera_) return 0;
    camera_->uninit();
    // Deleting the camera object joins its reader thread.
    camera_.reset();
    return 0;
}

void VideoDevice::addDataCallBack(ICapedVideoDataCallBack* receiver) {
    receivers_.add(receiver);
}

bool VideoDevice::removeDataCallBack(ICapedVideoDataCallBack* receiver) {
    return receivers_.remove(receiver);
}

void VideoDevice::frameCallBack(char* data, int len, void* user, int code, int reserved) {
    platform::trampolineFn<&VideoDevice::dispatchData, CameraDataCallBack>()(data, len, user, code, reserved);
}

void VideoDevice::dispatchData(char* data, int len, int code, int reserved) {
    // Receivers run without a lock: one may subscribe another, or itself out, from inside its call.
    receivers_.forEach([&](ICapedVideoDataCallBack& r) { r.videoDataCallBack(data, len, code, reserved); });
}

}  // namespace zvmg

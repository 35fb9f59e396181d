#pragma once
// One stream of one IP camera: wraps the camera library's object and hands every frame it delivers to
// the subscribed receivers (the live-view session, and the recorder on the main stream).

#include <memory>
#include <mutex>
#include <vector>

#include "camera/onvif_video_device.h"
#include "core/database/device_table.h"

namespace zvmg {

// Receiver of camera frames. `code` READ_FRAME_TIMEOUT (3010) reports a lost stream (data null, len 0);
// any other code comes with one H.264 access unit, Annex-B. Called on the camera library's reader
// thread; a receiver that keeps a frame copies it.
class ICapedVideoDataCallBack {
  public:
    virtual ~ICapedVideoDataCallBack() = default;
    virtual void videoDataCallBack(char* data, int len, int code, int reserved) = 0;
};

// Operations other than addDataCallBack are not safe against each other from two threads: the owner
// (the live-view session, on its camera's worker) runs them one at a time.
class VideoDevice {
  public:
    VideoDevice() = default;
    virtual ~VideoDevice();
    VideoDevice(const VideoDevice&) = delete;
    VideoDevice& operator=(const VideoDevice&) = delete;

    // The camera's row as it is now; a changed camera comes with a new record at the next open.
    void setDeviceInfo(std::shared_ptr<const DeviceTablePo> record);
    // 0, or -1 without a record or when the camera library makes no object.
    int create();
    // 0 at once when the stream has an RTSP address; else ONVIF init and login. -1 on failure.
    int login(int streamType);
    // The camera library's result; -1 without a camera object.
    int realPlay(int streamType);
    // 0, or -1 without a camera object.
    int stopRealPlay();
    // Stops and frees the camera object: no frame reaches a receiver after it returns. Always 0.
    int release();
    // Appends a receiver unless it is null or already subscribed. Receivers leave only with the device.
    void addDataCallBack(ICapedVideoDataCallBack* receiver);

    // The camera library's frame function; `user` is the VideoDevice.
    static void frameCallBack(char* data, int len, void* user, int code, int reserved);
    // Hands one frame or status to every receiver in subscription order, as received.
    void dispatchData(char* data, int len, int code, int reserved);

    // The stream type of the last realPlay (0 main, other values sub).
    int streamType() const { return streamType_; }

  private:
    using Receivers = std::vector<ICapedVideoDataCallBack*>;

    std::shared_ptr<const DeviceTablePo> record_;
    int streamType_ = 0;
    // Replaced whole on subscription, so a frame in progress reads a list nobody changes.
    std::shared_ptr<const Receivers> receivers_ = std::make_shared<Receivers>();
    std::mutex receiversMutex_;
    std::unique_ptr<IOnvifVideoDevice> camera_;
};

}  // namespace zvmg

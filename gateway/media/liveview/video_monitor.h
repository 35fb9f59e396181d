#pragma once
// The live-view session of one camera stream (main or sub): opens the camera on first use, serves any
// number of clients (one peer engine each) and packs every frame into RTP once for all of them.
// Requests, stops and camera changes run on the camera's worker thread; frames arrive on the camera
// library's reader thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/camera/video_device.h"
#include "media/camera/video_device_manager.h"
#include "media/session/base_media_talk.h"
#include "platform/sync/log_throttle.h"

namespace zvmg {

class RecordMonitor;

class VideoMonitor : public BaseMediaTalk, public ICapedVideoDataCallBack {
  public:
    struct Options {
        LocalPeerEngine::Timings localTimings{};
    };

    VideoMonitor();
    explicit VideoMonitor(Options options);
    ~VideoMonitor() override;

    // 0 main stream, 1 sub stream.
    void setLinkMode(int linkMode) { linkMode_ = linkMode; }
    int linkMode() const { return linkMode_; }

    // "startRealPlay" and "videoRecord". 0; -1 null; -2 camera unknown; -3 camera object not made;
    // -4 camera not opened; -5 stream not started or local engine failed; -6 internet engine not made;
    // -7 the session id runs for another requester (answered 1011; the running session stays);
    // -8 the media session limit is reached (answered 1011);
    // the internet engine's result when its ICE start fails. Every failure of a client's request is
    // answered and its request removed.
    int reqRealPlay(RequestPtr req);
    // "stopRealPlay": taken only from the reqType (and for local clients the address) of the start;
    // removes the client's request and engines. A sub stream stops when its last client is gone.
    void stopRealPlay(const JsonObject& req);

    void videoDataCallBack(char* data, int len, int code, int reserved) override;

    // Answers 1004 and queues the stop of one session (also an engine's stop or timeout); always 0.
    int sendStopRealPlay(const char* sessionId);

    int openDevice();
    int closeDevice();
    // The camera's address or login changed: the open camera object is closed and opened again with
    // the current record, playing again when it played; sessions and engines stay. 0, or -1 (then
    // every stored request is answered 1006).
    int reopenDevice();
    int stopDeviceIfIdle();
    // Adds a second receiver of the camera's frames (the recorder of the main stream).
    void subscribeRecorder(ICapedVideoDataCallBack* recorder);
    // "videoRecord": the camera's recorder (made and registered when it has none) is held by this
    // session and subscribed to the main stream.
    void attachRecordMonitor(const std::string& cameraId);

    bool playing() const { return playing_.load(); }
    bool hasCamera() const { return camera_ != nullptr; }
    std::uint64_t framesPacked() const { return framesPacked_.load(); }

  private:
    // Same reqType, and for local requests the same source address.
    static bool sameRequester(const JsonObject& a, const JsonObject& b);
    static CameraRecord findCamera(const std::string& deviceId);
    int refuseOverLimit(const std::string& sessionId, const JsonObject& req);
    int startLocal(const std::string& sessionId, const JsonObject& req);
    int startCloud(const std::string& sessionId, const JsonObject& req);
    int ensurePlaying();

    const Options options_;
    int linkMode_ = 1;
    std::unique_ptr<VideoDevice> camera_;
    std::atomic<bool> playing_{false};
    ICapedVideoDataCallBack* recorder_ = nullptr;
    // Held until the camera is released, so the camera never calls a recorder that has gone.
    std::shared_ptr<RecordMonitor> recordMonitor_;
    std::string cameraId_;
    std::atomic<std::uint64_t> framesPacked_{0};
    platform::LogThrottle bigFrameLog_;
    platform::LogThrottle limitLog_;
};

}  // namespace zvmg

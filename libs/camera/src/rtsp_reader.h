#pragma once
// One RTSP pull: FFmpeg opens the address (RTSP over TCP) on the caller's thread, then a reader
// thread hands out one access unit per callback until stopped or the stream is lost.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camera/h264_au.h"
#include "camera/onvif_video_device.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"

struct AVFormatContext;
struct AVBSFContext;
struct AVPacket;

namespace camera {

// The frame function and its user value, shared with the reader so it can outlive a stopped device.
// Replacing it does not wait for a frame in progress: the device's stop joins the reader for that.
class FrameTarget {
  public:
    void set(CameraDataCallBack fn, void* user) EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        fn_ = fn;
        user_ = user;
    }
    // A copy to call without the lock.
    std::pair<CameraDataCallBack, void*> get() EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        return {fn_, user_};
    }

  private:
    platform::Mutex mutex_;
    CameraDataCallBack fn_ GUARDED_BY(mutex_) = nullptr;
    void* user_ GUARDED_BY(mutex_) = nullptr;
};

class RtspReader : public std::enable_shared_from_this<RtspReader> {
  public:
    // `cancel` is the owner's stop counter: a value other than `generation` ends an open or a read.
    RtspReader(std::shared_ptr<FrameTarget> target, const Timings& timings,
               std::shared_ptr<std::atomic<std::uint64_t>> cancel, std::uint64_t generation);
    ~RtspReader();
    RtspReader(const RtspReader&) = delete;
    RtspReader& operator=(const RtspReader&) = delete;

    // Blocks until the stream plays or fails. 0, or a negative code (logged).
    int open(const std::string& url, const std::string& redactedUrl);
    // Starts the reader thread. 0, or -1.
    int start();
    // Ends the reader: joins it, or lets it finish alone when called on the reader thread itself.
    void stop();

  private:
    // FFmpeg's interrupt check: 1 ends the blocking step.
    int interrupted();
    void run();
    void deliver(AVPacket* pkt);
    void deliverLost();
    void close();

    std::shared_ptr<FrameTarget> target_;
    Timings timings_;
    std::shared_ptr<std::atomic<std::uint64_t>> cancel_;
    std::uint64_t generation_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closing_{false};
    // Steady-clock deadline (ms) of the current blocking step: open, or the next packet.
    std::atomic<std::int64_t> deadlineMs_{0};

    std::string redactedUrl_;
    AVFormatContext* fmt_ = nullptr;
    AVBSFContext* bsf_ = nullptr;
    int videoIndex_ = -1;
    AccessUnitFixer fixer_;
    std::vector<std::uint8_t> fixed_;
    bool sawKeyFrame_ = false;
    std::uint64_t dropped_ = 0;
    platform::Thread thread_;
};

}  // namespace camera

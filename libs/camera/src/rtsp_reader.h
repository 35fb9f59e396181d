#pragma once
// One RTSP pull: GStreamer's RTSP client (rtspsrc, RTP interleaved on the RTSP connection) opens the
// address on the caller's thread. Its RTP packets go through our H.264 unpacketizer, which completes an
// access unit on the packet that carries the marker bit, so each frame is handed out on GStreamer's
// streaming thread as soon as its last packet is in, not when the next one begins. A watcher thread
// ends the stream on an error, its end or a stall, and tears the client down.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "camera/h264_au.h"
#include "camera/onvif_video_device.h"

#include "platform/sync/callback.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"
#include "rtp/rtp.h"

typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;

namespace camera {

// The frame function and its user value, shared with the reader so it can outlive a stopped device.
struct CallbackSlot {
    std::mutex mutex;
    CameraDataCallBack fn = nullptr;
    void* user = nullptr;

    // A copy to call without the lock.
    std::pair<CameraDataCallBack, void*> get() {
        std::lock_guard lock(mutex);
        return {fn, user};
    }
};

class RtspReader : public std::enable_shared_from_this<RtspReader> {
  public:
    // `cancel` is the owner's stop counter: a value other than `generation` ends an open or a read.
    RtspReader(std::shared_ptr<CallbackSlot> slot, const Timings& timings,
               std::shared_ptr<std::atomic<std::uint64_t>> cancel, std::uint64_t generation);
    ~RtspReader();
    RtspReader(const RtspReader&) = delete;
    RtspReader& operator=(const RtspReader&) = delete;

    // Blocks until the first RTP packet of the stream is in, or the open fails. 0, or a negative code
    // (logged). `url` may hold credentials; they go to the client apart from the address.
    int open(const std::string& url, const std::string& redactedUrl);
    // Starts the watcher thread. 0, or -1.
    int start();
    // Ends delivery: no frame callback runs once it returns (unless called from inside one, which
    // then is the last). The watcher tears the client down; it is joined unless this is called on a
    // thread of the stream itself.
    void stop();

    // What the client's streams look like (set on its thread while it opens).
    struct StreamInfo {
        bool video = false;
        std::string refusedCodec;   // a video stream in another codec
        std::string parameterSets;  // sprop-parameter-sets of the H.264 stream
    };

  private:
    bool cancelled() const;
    void run();
    void packet(const std::uint8_t* data, std::size_t len);
    void deliver(const std::uint8_t* data, std::size_t len);
    void deliverLost();
    void seedParameterSets();
    void close();
    std::string errorText(GstMessage* msg) const;
    void wake();

    friend struct RtspReaderGlue;

    std::shared_ptr<CallbackSlot> slot_;
    Timings timings_;
    std::shared_ptr<std::atomic<std::uint64_t>> cancel_;
    std::uint64_t generation_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gotPacket_{false};
    // Steady-clock time (ms) of the last RTP packet.
    std::atomic<std::int64_t> lastPacketMs_{0};

    std::string redactedUrl_;
    std::string password_;
    GstElement* pipeline_ = nullptr;
    GstElement* sink_ = nullptr;
    GstBus* bus_ = nullptr;
    RtpHandle unpacker_ = 0;

    platform::Mutex infoMutex_;
    StreamInfo info_ GUARDED_BY(infoMutex_);

    // Frames and the stream-lost report pass through it; stop closes it.
    platform::CallGate gate_;
    // Touched only inside the gate.
    AccessUnitFixer fixer_;
    std::vector<std::uint8_t> fixed_;
    bool seeded_ = false;
    bool sawKeyFrame_ = false;
    bool ended_ = false;
    std::uint64_t dropped_ = 0;

    platform::Thread thread_;
};

}  // namespace camera

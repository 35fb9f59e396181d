#pragma once
// One RTSP pull on GStreamer's RTSP library (libgstrtsp: connection, digest/basic login, TLS for rtsps,
// RTP interleaved on the RTSP connection) and its SDP parser. A reader thread of its own opens the
// stream while the caller waits, then receives the RTP packets and puts them through our H.264
// unpacketizer, which completes an access unit on the packet with the marker bit: each frame is handed
// out as soon as its last packet is in, not when the next one begins. Over plain TCP the playing
// stream's interleaved frames are read off the socket many at a time (interleaved_reader.h); RTSP
// messages between them, and everything over TLS, go through the library.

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
#include "rtp/rtp.h"

typedef struct _GstRTSPConnection GstRTSPConnection;
typedef struct _GstRTSPMessage GstRTSPMessage;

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

    // Starts the reader thread and blocks until the stream plays or fails. 0, or a negative code
    // (logged). `url` may hold credentials; they go to the login apart from the address.
    int open(const std::string& url, const std::string& redactedUrl);
    // Frames flow once open returned 0; kept for the owner's start step. 0, or -1.
    int start();
    // Ends the reader: joins it, or lets it finish alone when called on the reader thread itself.
    void stop();

  private:
    enum class OpenState { Opening, Playing, Failed };

    bool cancelled() const;
    void run();
    int handshake();
    void readLoop();
    // The playing stream through the library, one message a call (TLS); fd is the connection's socket
    // (-1: none), acknowledged at once after each message.
    std::string readMessages(GstRTSPConnection* conn, int fd);
    // The playing stream's frames straight off the socket; messages between them through the library.
    std::string readDirect(GstRTSPConnection* conn, int fd);
    // Sends a keep-alive when it is due; the answer is skipped like any other message.
    void keepAlive(GstRTSPConnection* conn, std::int64_t now, std::int64_t leftMs);
    // The stall time left, or 0 with the stall reported in `lost`.
    std::int64_t stallLeft(std::string& lost) const;
    void teardown();
    // One request and its answer (logging in when the camera asks); the status code, or 0 with `why` set.
    int request(GstRTSPMessage* req, GstRTSPMessage* resp, std::int64_t deadlineMs, std::string& why);
    void packet(const std::uint8_t* data, std::size_t len);
    static void onFrame(void* user, int channel, const std::uint8_t* data, std::size_t size);
    void deliver(const std::uint8_t* data, std::size_t len);
    void deliverLost();
    void seedParameterSets(const std::string& sets);
    void finishOpen(OpenState state, int rc);

    static void onUnit(const char* data, int len, int type, void* user);

    std::shared_ptr<FrameTarget> target_;
    Timings timings_;
    std::shared_ptr<std::atomic<std::uint64_t>> cancel_;
    std::uint64_t generation_;
    std::atomic<bool> stop_{false};
    // Written by stop to end the reader's wait on the socket.
    int wake_ = -1;

    // Set before the thread starts; read-only afterwards.
    std::string redactedUrl_;
    std::string address_;
    std::string user_;
    std::string password_;
    bool tls_ = false;

    platform::Mutex mutex_;
    platform::CondVar changed_;
    OpenState openState_ GUARDED_BY(mutex_) = OpenState::Opening;
    int openResult_ GUARDED_BY(mutex_) = 0;
    // The caller gave up on the open: a connection made from now on is flushed at once.
    bool abandoned_ GUARDED_BY(mutex_) = false;
    // Flushed from another thread to end a blocking step at once.
    GstRTSPConnection* conn_ GUARDED_BY(mutex_) = nullptr;

    // Reader thread only.
    std::string requestUri_;
    std::string keepAliveUri_;
    int cseq_ = 0;
    std::string session_;
    int sessionTimeoutS_ = 60;
    bool getParameter_ = false;
    int rtpChannel_ = 0;
    std::int64_t lastData_ = 0;
    std::int64_t nextKeepAlive_ = 0;
    bool gotData_ = false;
    RtpHandle unpacker_ = 0;
    AccessUnitFixer fixer_;
    std::vector<std::uint8_t> fixed_;
    bool sawKeyFrame_ = false;
    std::uint64_t dropped_ = 0;

    platform::Thread thread_;
};

}  // namespace camera

#pragma once
// The recorder of one camera: a second receiver of the camera's main stream that keeps the latest
// frames, writes MP4 clips reaching back into them on request (its recording thread) and JPEG
// snapshots of the next decodable picture (its decoder's thread).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/messages/json_object.h"
#include "media/camera/video_device.h"
#include "media/record/record_files.h"
#include "platform/sync/log_throttle.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"

namespace zvmg {

class H264Decoder;
class Mp4Muxer;

// One buffered frame (Annex-B, starting with a start code).
struct MediaPacket {
    std::vector<char> data;
    std::chrono::steady_clock::time_point at;  // when the camera delivered it
    int len() const { return static_cast<int>(data.size()); }
};

// One snapshot request.
struct SnapPicMsg {
    std::string eventId;
    std::string eventType;
    std::string eventDate;
    std::string snapPath;  // "filePath_snap": the whole path instead of the built one
    std::chrono::steady_clock::time_point arrived{};  // set when the recorder files it
};

class RecordMonitor : public ICapedVideoDataCallBack {
  public:
    static constexpr int kFps = 25;
    static constexpr std::size_t kMaxFrames = 2500;
    static constexpr std::size_t kDefaultMaxBytes = 64u << 20;
    static constexpr int kMaxPreRecordSeconds = 100;
    // Record requests waiting for a clip or a copy, per camera; more are refused.
    static constexpr std::size_t kMaxPendingRecords = 8;
    // Clips, copies and snapshots are refused while the disk they go to has less free space (cfg.ini
    // [file_path_info] "record_min_free_mb").
    static constexpr long long kDefaultMinFreeMb = 256;

    explicit RecordMonitor(std::size_t maxBufferedBytes = kDefaultMaxBytes);
    // Stops the recording and decoder threads; a clip being written is finished first.
    ~RecordMonitor() override;
    RecordMonitor(const RecordMonitor&) = delete;
    RecordMonitor& operator=(const RecordMonitor&) = delete;

    void setDeviceId(const std::string& id) EXCLUDES(stateMutex_);

    void videoDataCallBack(char* data, int len, int code, int reserved) override;

    bool isReadError() const { return readError_.load(); }
    // The camera delivered a frame within the delivery deadline (the camera's stall time-out): only
    // then can a request get footage of its own time.
    bool isDelivering() const;
    void setDeliveryDeadline(std::chrono::milliseconds d) { deliveryDeadline_ = d; }

    // A "recodeVideo" message; the monitor keeps it until its clip or copy is written. 0 queued;
    // 1 merged with a request for the same file; -1 refused (no usable path, too many pending).
    int addRecordMsg(std::unique_ptr<JsonObject> msg) EXCLUDES(recordMutex_);
    // Requests waiting for a clip or a copy, and whether one of them (or the clip being written) goes
    // to the file `path`.
    std::size_t pendingRecordRequests() EXCLUDES(recordMutex_);
    // The files those requests go to.
    std::vector<std::string> pendingRecordKeys() EXCLUDES(recordMutex_);
    bool hasTarget(const std::string& path) EXCLUDES(recordMutex_);
    // A refused request: the first of a streak is logged, the streak's length when it ends.
    void noteRefused(const std::string& eventId, const char* why);
    void noteAccepted();
    // Seconds reaching back from the request; clamped to 0..100.
    void setPreRecordTime(int seconds);
    void startRecord(const std::string& eventId) EXCLUDES(frameMutex_, stateMutex_);
    // Files a snapshot request unless one of the same event id is pending (merged) or the pending
    // requests are at their bound (refused).
    void snapPicture(const std::string& eventId, std::unique_ptr<SnapPicMsg> req)
        EXCLUDES(snapMutex_, stateMutex_);
    std::size_t pendingSnapRequests() EXCLUDES(snapMutex_);
    std::vector<std::string> pendingSnapKeys() EXCLUDES(snapMutex_);
    bool hasSnapRequest(const std::string& eventId) EXCLUDES(snapMutex_);
    // The decoder's JPEG: written for every pending request. -1 for no data.
    int onJpeg(const char* data, int len) EXCLUDES(snapMutex_);
    static void jpegCallBack(const char* data, int len, void* user);

    // Ends both threads (a clip being written is finished); later frames are only buffered.
    void stop() EXCLUDES(frameMutex_, stateMutex_);

    // For tests and the README's memory figure.
    std::size_t bufferedFrames() const EXCLUDES(frameMutex_);
    std::size_t bufferedBytes() const EXCLUDES(frameMutex_);
    bool recording() const { return recording_.load(); }
    std::uint64_t clipsWritten() const { return clipsWritten_.load(); }

    void pushFrame(const char* data, int len) EXCLUDES(frameMutex_);

    // Path rules (record_paths.cpp). Built clips and snapshots go below the roots video/ and pic/ of
    // the program directory (each may be a link to a disk of its own); built levels are single path
    // components. A given path must lie under the program directory, its video/ or pic/, or a root of
    // cfg.ini ("record_roots" in [file_path_info], separated by ';'), the longest root winning, and
    // end in ".mp4" / ".jpeg": its text begins with the root's, or its shortest leading part that
    // resolves to where a root resolves stands for that root (an install reached through a link).
    // false when refused (logged). Nothing is made on disk: the writer opens the levels from the
    // root's descriptor without following links.
    static bool makeRecordTarget(const JsonObject* req, recfiles::Target& out);
    static bool makeSnapTarget(const SnapPicMsg& req, recfiles::Target& out);
    // The same as whole paths; empty when refused.
    static std::string makeRecordPath(const JsonObject* req);
    static std::string makeSnapPath(const SnapPicMsg& req);
    // A level built from a command: one path component without control characters.
    static bool isSafeLevel(const std::string& level);
    // A path named by a command: its root, levels and file name.
    static bool givenTarget(const std::string& path, const char* extension, recfiles::Target& out);
    // The free-space floor of clips, copies and snapshots, and whether the file system of the deepest
    // existing folder on the target's way is above it (true when it cannot be measured: the open tells).
    static std::int64_t minFreeBytes();
    static bool hasFreeSpaceFor(const recfiles::Target& target);
    // After the start, aside (recfiles::PartFileSweep, returns at once): removes the part files a
    // stopped process left below video/, pic/ (and the folders that held nothing else, as the upload
    // service does) and the record roots of cfg.ini, each root on a walk of its own. Writers running
    // meanwhile are safe: a clean-up never takes a part file its writer holds. The stop ends the
    // walks' removals and lines without waiting for them.
    static void startLeftPartFileRemoval();
    static void stopLeftPartFileRemoval();

  private:
    struct Clip;
    struct RecordRequest {
        std::unique_ptr<JsonObject> msg;
        recfiles::Target target;
        std::string key;  // target.path()
        // Its clip starts by then or not at all; fixed when it arrives.
        std::chrono::steady_clock::time_point due;
        // The latest request for the same file merged into this one: it takes this one's place when
        // this one fails, so a merged request is never lost with it.
        std::unique_ptr<RecordRequest> merged;
    };

    void recordThrd();
    // Under the frame lock: the recording thread has something to do.
    bool recordWorkLocked() const REQUIRES(frameMutex_);
    std::unique_ptr<MediaPacket> popFrame() EXCLUDES(frameMutex_);
    void pushFrontFrame(std::unique_ptr<MediaPacket> p) EXCLUDES(frameMutex_);
    void trimForPreRecord(int seconds) EXCLUDES(frameMutex_);
    std::unique_ptr<RecordRequest> takeRecordRequest() EXCLUDES(recordMutex_);
    // Every queued request; with endRecording the recording state ends in the same step, so a request
    // queued after it is followed by a startRecord that begins a clip of its own.
    std::vector<std::unique_ptr<RecordRequest>> takeAllRecordRequests(bool endRecording)
        EXCLUDES(recordMutex_);
    // The clip being written (or sought) lets its file go; when it did not produce the file, the
    // request merged into it is queued first in its place and recording goes on for it.
    void releaseCurrent(bool produced) EXCLUDES(recordMutex_);
    // The clip being sought cannot start in its request's time: its request fails.
    void failSeekingClip(Clip& clip, const char* why);
    void dropRecordRequests(const char* why);
    // Starts a clip for the oldest request with a usable path; false when none is left.
    bool beginClip(Clip& clip);
    void writeClipFrame(Clip& clip, std::unique_ptr<MediaPacket> frame);
    // A write of the clip failed: it ends at once, its partial file removed.
    void failClip(Clip& clip);
    void finishClip(Clip& clip);
    // false when refused at the bound.
    bool addSnapRequest(const std::string& eventId, std::unique_ptr<SnapPicMsg> req) EXCLUDES(snapMutex_);
    std::string cameraId() const EXCLUDES(stateMutex_);

    const std::size_t maxBytes_;

    mutable platform::Mutex frameMutex_;
    platform::CondVar frameCv_;
    std::deque<std::unique_ptr<MediaPacket>> frames_ GUARDED_BY(frameMutex_);
    std::size_t frameBytes_ GUARDED_BY(frameMutex_) = 0;
    bool stopping_ GUARDED_BY(frameMutex_) = false;
    platform::LogThrottle capLog_;

    platform::Mutex snapMutex_;
    std::map<std::string, std::unique_ptr<SnapPicMsg>> snapRequests_ GUARDED_BY(snapMutex_);
    std::atomic<bool> snapPending_{false};
    // Made once, on the first snapshot; the camera thread reads it through decoderView_.
    std::unique_ptr<H264Decoder> decoder_ GUARDED_BY(stateMutex_);
    std::atomic<H264Decoder*> decoderView_{nullptr};

    platform::Mutex recordMutex_;
    std::deque<std::unique_ptr<RecordRequest>> recordRequests_ GUARDED_BY(recordMutex_);
    std::string currentKey_ GUARDED_BY(recordMutex_);  // the file of the clip being written
    std::unique_ptr<RecordRequest> currentMerged_ GUARDED_BY(recordMutex_);  // merged into that clip
    std::atomic<std::uint64_t> refusedStreak_{0};

    mutable platform::Mutex stateMutex_;
    platform::Thread recordThread_ GUARDED_BY(stateMutex_);
    bool threadStarted_ GUARDED_BY(stateMutex_) = false;
    bool stopped_ GUARDED_BY(stateMutex_) = false;
    std::string cameraId_ GUARDED_BY(stateMutex_);

    std::atomic<bool> recording_{false};
    std::atomic<int> preRecordTime_{0};
    std::atomic<bool> readError_{false};
    std::atomic<std::uint64_t> clipsWritten_{0};
    std::atomic<std::int64_t> lastFrameNs_{0};  // steady clock; 0 = never
    std::atomic<std::chrono::milliseconds> deliveryDeadline_;
};

}  // namespace zvmg

/*
 * Buffers a camera's H.264 frames and turns record requests into MP4 clips and snapshot requests
 * into JPEG files. The camera thread calls videoDataCallBack, which queues start-code-prefixed
 * frames in frames_ under frameMutex_. startRecord starts a single recording thread, recordThrd,
 * which takes queued requests under recordMutex_, waits for a frame with an SPS and writes up to
 * (preRecordTime_ + 10) * kFps frames through an Mp4Muxer into a part file. A request for a path
 * already asked for is merged into the one there, and requests that arrive while a clip is written
 * get copies of it in finishClip. Snapshots feed raw frames to a decoder made on first use, whose
 * JPEG callback writes the one picture for every pending snapshot request.
 */
#include "media/record/record_monitor.h"

#include <errno.h>

#include <algorithm>
#include <utility>

#include "camera/onvif_video_device.h"
#include "media/record/h264_decoder.h"
#include "media/record/mp4_muxer.h"
#include "media/record/sps_parser.h"
#include "platform/log.h"

namespace zvmg {

// The recording thread's clip, touched only by recordThrd; reset to Clip{} when it ends or fails,
// so no muxer and not seeking means no clip at all.
struct RecordMonitor::Clip {
    std::unique_ptr<Mp4Muxer> muxer;
    recfiles::Target target;
    std::string path;
    std::string eventId;
    // Counts only frames the muxer accepted (writeFrame returned 0); recordThrd ends the clip when
    // this reaches (preRecordTime_ + 10) * kFps.
    int frames = 0;
    // A request was taken; the clip begins at the next frame with an SPS, delivered by `deadline`.
    bool seeking = false;
    std::chrono::steady_clock::time_point deadline;
};

namespace {

// Kept as a plain count so it fits the atomic lastFrameNs_; isDelivering reads 0 there as no frame
// yet.
std::int64_t steadyNs(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// A limit of 0 selects kDefaultMaxBytes. The delivery deadline starts at the camera stall timeout
// and bounds both how long a request may wait for footage and how old the last frame may be to
// count as delivering.
RecordMonitor::RecordMonitor(std::size_t maxBufferedBytes)
    : maxBytes_(maxBufferedBytes == 0 ? kDefaultMaxBytes : maxBufferedBytes),
      deliveryDeadline_(camera::defaultTimings().stallTimeout) {}

RecordMonitor::~RecordMonitor() {
    // The recording thread is joined first; the decoder is moved out under stateMutex_, its view
    // cleared, and the decoder itself destroyed on return, outside the lock.
    stop();
    std::unique_ptr<H264Decoder> decoder;
    {
        platform::MutexLock lock(stateMutex_);
        decoder = std::move(decoder_);
    }
    decoderView_ = nullptr;
}

void RecordMonitor::setDeviceId(const std::string& id) {
    platform::MutexLock lock(stateMutex_);
    cameraId_ = id;
}

std::string RecordMonitor::cameraId() const {
    platform::MutexLock lock(stateMutex_);
    return cameraId_;
}

// stopped_ keeps startRecord and snapPicture from starting anything new; the thread is moved out
// so it is joined without holding stateMutex_, and stopping_ is set under frameMutex_ so a thread
// about to wait cannot miss the wake.
void RecordMonitor::stop() {
    platform::Thread thread;
    H264Decoder* decoder = nullptr;
    {
        platform::MutexLock lock(stateMutex_);
        stopped_ = true;
        thread = std::move(recordThread_);
        decoder = decoder_.get();
    }
    {
        platform::MutexLock lock(frameMutex_);
        stopping_ = true;
    }
    frameCv_.notifyAll();
    thread.join();
    // The decoder object stays until the destructor: the camera thread may still hand it frames,
    // which its stopped queue refuses.
    if (decoder) decoder->stop();
}

void RecordMonitor::videoDataCallBack(char* data, int len, int code, int) {
    // Taking and dropping frameMutex_ before notifying means a recording thread between its
    // predicate check and its wait sees readError_ instead of sleeping through it. Any later frame
    // clears the error.
    if (code == READ_FRAME_TIMEOUT) {
        ZV_LOG_INFO("RecordMonitor FFmepg Read Video Frame Timeout. dev id =  %s\n", cameraId().c_str());
        readError_ = true;
        { platform::MutexLock lock(frameMutex_); }
        frameCv_.notifyAll();
        return;
    }
    readError_ = false;
    if (data && len > 0) pushFrame(data, len);
}

void RecordMonitor::pushFrame(const char* data, int len) {
    // A start code 00 00 00 01 is prepended when the frame lacks one, so a 1000-byte frame without
    // one is queued as 1004 bytes.
    if (!data || len <= 0 || len > camera::kMaxFrameBytes) return;
    const bool hasCode = startsWithStartCode(data, len);
    auto packet = std::make_unique<MediaPacket>();
    packet->at = std::chrono::steady_clock::now();
    lastFrameNs_ = steadyNs(packet->at);
    packet->data.reserve(static_cast<std::size_t>(len) + (hasCode ? 0 : 4));
    if (!hasCode) packet->data.insert(packet->data.end(), {0, 0, 0, 1});
    packet->data.insert(packet->data.end(), data, data + len);
    const std::size_t size = packet->data.size();

    // Declared before the lock, so evicted packets are freed only after frameMutex_ is released.
    std::deque<std::unique_ptr<MediaPacket>> gone;  // freed outside the lock
    bool droppedWhileRecording = false;
    {
        platform::MutexLock lock(frameMutex_);
        const bool rec = recording_.load();
        // Oldest frames go first: when not recording the count is capped at kMaxFrames, and at all
        // times the bytes at maxBytes_. Example: maxBytes_ 1000, two frames of 450 queued, new
        // 300: the first goes, 450 + 300 = 750 fits. The new frame is always queued, even when it
        // alone exceeds the limit.
        while (!frames_.empty() &&
               ((!rec && frames_.size() >= kMaxFrames) || frameBytes_ + size > maxBytes_)) {
            frameBytes_ -= frames_.front()->data.size();
            gone.push_back(std::move(frames_.front()));
            frames_.pop_front();
            droppedWhileRecording = droppedWhileRecording || rec;
        }
        frameBytes_ += size;
        frames_.push_back(std::move(packet));
    }
    // Only the recording thread waits on frameCv_, and it waits for frames only while recording.
    if (recording_) frameCv_.notifyOne();
    if (droppedWhileRecording)
        ZV_LOG_THROTTLED(capLog_, ZV_LOG_ERROR,
                         "recorder of %s over its %zu bytes while recording: oldest frames dropped (%llu "
                         "more held back)",
                         cameraId().c_str(), maxBytes_);
    // While a snapshot is pending the frame as received, without an added start code, also goes to
    // the decoder, reached through the atomic decoderView_ without taking stateMutex_.
    if (snapPending_) {
        if (H264Decoder* d = decoderView_.load()) d->inputData(data, len);
    }
}

std::unique_ptr<MediaPacket> RecordMonitor::popFrame() {
    platform::MutexLock lock(frameMutex_);
    if (frames_.empty()) return nullptr;
    std::unique_ptr<MediaPacket> p = std::move(frames_.front());
    frames_.pop_front();
    frameBytes_ -= p->data.size();
    return p;
}

// Puts a popped frame back at the head with its bytes counted again; the total may pass maxBytes_
// until the next pushFrame evicts.
void RecordMonitor::pushFrontFrame(std::unique_ptr<MediaPacket> p) {
    platform::MutexLock lock(frameMutex_);
    frameBytes_ += p->data.size();
    frames_.push_front(std::move(p));
}

// True only while a frame came within the delivery deadline and no read time-out stands; with a 5
// s deadline, a frame 3 s old counts and one 6 s old does not.
bool RecordMonitor::isDelivering() const {
    const std::int64_t last = lastFrameNs_.load();
    if (last == 0 || readError_) return false;
    const std::int64_t now = steadyNs(std::chrono::steady_clock::now());
    return now - last <=
           std::chrono::duration_cast<std::chrono::nanoseconds>(deliveryDeadline_.load()).count();
}

// Keeps the newest seconds * kFps frames, e.g. 3 s at kFps 25 keeps 75; the lock is released
// before gone is destroyed, freeing the frames outside it.
void RecordMonitor::trimForPreRecord(int seconds) {
    if (seconds <= 0) return;
    const std::size_t keep = static_cast<std::size_t>(seconds) * kFps;
    std::deque<std::unique_ptr<MediaPacket>> gone;
    platform::MutexLock lock(frameMutex_);
    while (frames_.size() > keep) {
        frameBytes_ -= frames_.front()->data.size();
        gone.push_back(std::move(frames_.front()));
        frames_.pop_front();
    }
}

std::size_t RecordMonitor::bufferedFrames() const {
    platform::MutexLock lock(frameMutex_);
    return frames_.size();
}

std::size_t RecordMonitor::bufferedBytes() const {
    platform::MutexLock lock(frameMutex_);
    return frameBytes_;
}

// -1 for no message, no usable target or a full queue; 1 when merged into the clip being written
// or a queued request for the same path; 0 when queued. The due time is fixed at arrival. Queueing
// alone starts nothing: recording_ is set by startRecord.
int RecordMonitor::addRecordMsg(std::unique_ptr<JsonObject> msg) {
    if (!msg) return -1;
    const std::string eventId = msg->getBodyString("eventId");
    auto req = std::make_unique<RecordRequest>();
    if (!makeRecordTarget(msg.get(), req->target)) {
        noteRefused(eventId, "no usable clip path");
        return -1;
    }
    req->key = req->target.path();
    req->due = std::chrono::steady_clock::now() + deliveryDeadline_.load();
    req->msg = std::move(msg);
    {
        platform::MutexLock lock(recordMutex_);
        // The clip being written is checked before the queue. Each request holds one merged
        // request, so a second merge for the same path replaces and frees the first.
        std::unique_ptr<RecordRequest>* into = req->key == currentKey_ ? &currentMerged_ : nullptr;
        for (auto& r : recordRequests_)
            if (!into && r->key == req->key) into = &r->merged;
        if (into) {
            // One file, one writer: the request is served by the one already there, and stands in for
            // it should that one fail.
            const std::string key = req->key;
            *into = std::move(req);
            // Unlocked before logging because cameraId takes stateMutex_.
            lock.unlock();
            ZV_LOG_INFO("record request of event %s of camera %s merged: %s is already asked for",
                        eventId.c_str(), cameraId().c_str(), key.c_str());
            return 1;
        }
        // The cap applies only to new paths; merges above never count against it.
        if (recordRequests_.size() >= kMaxPendingRecords) {
            lock.unlock();
            noteRefused(eventId, "too many record requests pending");
            return -1;
        }
        recordRequests_.push_back(std::move(req));
    }
    return 0;
}

std::size_t RecordMonitor::pendingRecordRequests() {
    platform::MutexLock lock(recordMutex_);
    return recordRequests_.size();
}

std::vector<std::string> RecordMonitor::pendingRecordKeys() {
    platform::MutexLock lock(recordMutex_);
    std::vector<std::string> keys;
    for (const auto& r : recordRequests_) keys.push_back(r->key);
    return keys;
}

bool RecordMonitor::hasTarget(const std::string& path) {
    platform::MutexLock lock(recordMutex_);
    if (path == currentKey_) return true;
    for (const auto& r : recordRequests_)
        if (r->key == path) return true;
    return false;
}

// When the clip produced no file, a merged request takes the failed one's place at the queue
// front, and recording_ is set so the thread takes it on its next loop without a startRecord. With
// a produced file the merged request is dropped as served.
void RecordMonitor::releaseCurrent(bool produced) {
    platform::MutexLock lock(recordMutex_);
    currentKey_.clear();
    std::unique_ptr<RecordRequest> merged = std::move(currentMerged_);
    if (produced || !merged) return;
    recordRequests_.push_front(std::move(merged));
    recording_ = true;  // the recording thread (the caller) takes it next
}

void RecordMonitor::noteRefused(const std::string& eventId, const char* why) {
    // Only the first refusal of a streak is logged; noteAccepted reports how many there were and
    // resets the count.
    if (refusedStreak_++ == 0)
        ZV_LOG_ERROR("record request of event %s of camera %s refused: %s (further refusals are counted)",
                     eventId.c_str(), cameraId().c_str(), why);
}

void RecordMonitor::noteAccepted() {
    const std::uint64_t n = refusedStreak_.exchange(0);
    if (n > 1)
        ZV_LOG_ERROR("camera %s accepts record requests again after %llu refused", cameraId().c_str(),
                     static_cast<unsigned long long>(n));
}

void RecordMonitor::setPreRecordTime(int seconds) {
    // E.g. -5 becomes 0; values over kMaxPreRecordSeconds become that maximum.
    preRecordTime_ = std::clamp(seconds, 0, kMaxPreRecordSeconds);
}

void RecordMonitor::startRecord(const std::string&) {
    {
        platform::MutexLock lock(stateMutex_);
        if (stopped_) return;
        // The thread is made at most once per object, and never after stop.
        if (!threadStarted_) {
            threadStarted_ = true;
            recordThread_ = platform::Thread([this] { recordThrd(); });
        }
    }
    {
        // Set under frameMutex_ so a thread between its predicate check and its wait sees it.
        platform::MutexLock lock(frameMutex_);
        recording_ = true;
    }
    frameCv_.notifyAll();
}

// An empty queue ends recording and resets the pre-record time; otherwise the front request
// becomes current, its key and merged request moving to currentKey_ and currentMerged_ so later
// requests for its path merge into it.
std::unique_ptr<RecordMonitor::RecordRequest> RecordMonitor::takeRecordRequest() {
    platform::MutexLock lock(recordMutex_);
    if (recordRequests_.empty()) {
        // Under the lock: a request added now is followed by a startRecord that sets it again.
        recording_ = false;
        preRecordTime_ = 0;
        return nullptr;
    }
    std::unique_ptr<RecordRequest> r = std::move(recordRequests_.front());
    recordRequests_.pop_front();
    currentKey_ = r->key;
    currentMerged_ = std::move(r->merged);
    return r;
}

std::vector<std::unique_ptr<RecordMonitor::RecordRequest>> RecordMonitor::takeAllRecordRequests(
    bool endRecording) {
    std::vector<std::unique_ptr<RecordRequest>> all;
    platform::MutexLock lock(recordMutex_);
    // Ending also clears the current key, so a request for the same path added afterwards is
    // queued rather than merged.
    if (endRecording) {
        recording_ = false;
        preRecordTime_ = 0;
        currentKey_.clear();
    }
    for (auto& r : recordRequests_) all.push_back(std::move(r));
    recordRequests_.clear();
    return all;
}

void RecordMonitor::dropRecordRequests(const char* why) {
    const std::string id = cameraId();
    for (const auto& r : takeAllRecordRequests(true))
        ZV_LOG_INFO("record request of event %s of camera %s removed from the queue: %s",
                    r->msg->getBodyString("eventId").c_str(), id.c_str(), why);
}

bool RecordMonitor::recordWorkLocked() const {
    // Called with frameMutex_ held; a read error counts as work so the thread can fail the clip
    // and empty the queue.
    return recording_ && (readError_ || !frames_.empty());
}

// Returns false when no request is queued, which takeRecordRequest has already turned into the end
// of recording. Trimming bounds the footage before the request to preRecordTime_ seconds.
bool RecordMonitor::beginClip(Clip& clip) {
    std::unique_ptr<RecordRequest> req = takeRecordRequest();
    if (!req) return false;
    clip = Clip{};
    clip.target = req->target;
    clip.path = req->key;
    clip.eventId = req->msg->getBodyString("eventId");
    clip.seeking = true;
    // Footage of a later time is no answer to the request: its clip starts by the deadline or not at all.
    clip.deadline = req->due;
    trimForPreRecord(preRecordTime_);
    return true;
}

// The failed clip's merged request, if any, is queued in its place by releaseCurrent.
void RecordMonitor::failSeekingClip(Clip& clip, const char* why) {
    ZV_LOG_ERROR("record request of event %s of camera %s failed: %s", clip.eventId.c_str(),
                 cameraId().c_str(), why);
    clip = Clip{};
    releaseCurrent(false);
}

void RecordMonitor::writeClipFrame(Clip& clip, std::unique_ptr<MediaPacket> frame) {
    // Frames are skipped until one carries an SPS that parses; only then is the part file made,
    // with the free-space floor, so every clip begins with a parameter set and knows its size. The
    // PartFile is moved into the muxer.
    if (!clip.muxer) {
        const int sps = findSps(frame->data.data(), frame->len());
        if (sps < 0) return;
        SpsSize size;
        if (parseSps(frame->data.data() + sps, frame->len() - sps, size) != 0) {
            ZV_LOG_INFO("the resolution of camera %s is still 0: its parameter set does not parse",
                        cameraId().c_str());
            return;
        }
        recfiles::PartFile file;
        const int created = file.create(clip.target, 0644, minFreeBytes());
        if (created == -2) {
            failSeekingClip(clip, "the disk is below its free-space floor");
            return;
        }
        if (created != 0) {
            ZV_LOG_ERROR("clip %s of camera %s cannot be created (errno %d); its request is dropped",
                         clip.path.c_str(), cameraId().c_str(), errno);
            failSeekingClip(clip, "no clip file");
            return;
        }
        ZV_LOG_INFO("recording of camera %s starts, %dx%d, event %s", cameraId().c_str(), size.width,
                    size.height, clip.eventId.c_str());
        clip.muxer = std::make_unique<Mp4Muxer>();
        clip.seeking = false;
        if (clip.muxer->startMuxter(std::move(file), size.width, size.height) != 0) {
            ZV_LOG_ERROR("clip %s of camera %s cannot be written; its request is dropped", clip.path.c_str(),
                         cameraId().c_str());
            clip.muxer->stopMuxter();
            clip = Clip{};
            releaseCurrent(false);
            return;
        }
    }
    // A failed frame is not counted, and once the muxer reports failure the clip ends early.
    if (clip.muxer->writeFrame(frame->data.data(), frame->len()) == 0) ++clip.frames;
    if (clip.muxer->failed()) failClip(clip);
}

void RecordMonitor::failClip(Clip& clip) {
    // Nothing more can be written to it: the rest of its time would only hold its file's name.
    clip.muxer->stopMuxter();
    clip = Clip{};
    // Requests queued meanwhile stay queued and get clips of their own.
    releaseCurrent(false);
}

// A clip is complete only when stopMuxter returns 0. takeAllRecordRequests ends recording;
// releaseCurrent may start it again for a merged request when the clip is incomplete.
void RecordMonitor::finishClip(Clip& clip) {
    const std::string id = cameraId();
    ZV_LOG_INFO("recording of camera %s ends, %d frames", id.c_str(), clip.frames);
    const bool complete = clip.muxer && clip.muxer->stopMuxter() == 0;
    if (complete) ++clipsWritten_;
    // Requests that came while the clip was written get a copy of it, read from the clip's own
    // descriptor (the upload service may have taken its name already).
    for (const auto& req : takeAllRecordRequests(true)) {
        const std::string eventId = req->msg->getBodyString("eventId");
        if (!complete) {
            ZV_LOG_ERROR("no copy of clip %s for event %s of camera %s: the clip is not complete",
                         clip.path.c_str(), eventId.c_str(), id.c_str());
            continue;
        }
        // Copied from the clip's own descriptor from offset 0, so the copy does not depend on the
        // clip's name still being there.
        const int rc = recfiles::copyToTarget(clip.muxer->clipFd(), req->target, minFreeBytes());
        if (rc == -2) {
            ZV_LOG_ERROR(
                "no copy of clip %s for event %s of camera %s: the disk is below its free-space floor",
                clip.path.c_str(), eventId.c_str(), id.c_str());
        } else if (rc != 0) {
            ZV_LOG_ERROR("no copy of clip %s for event %s of camera %s", clip.path.c_str(), eventId.c_str(),
                         id.c_str());
        }
    }
    clip = Clip{};
    releaseCurrent(complete);
}

// Each loop waits for work, handles a read error, begins a clip if none is open, then writes one
// frame; a seeking clip must start by its request's deadline.
void RecordMonitor::recordThrd() {
    Clip clip;
    for (;;) {
        {
            platform::MutexLock lock(frameMutex_);
            // While a clip is sought, wake for its deadline as well.
            while (!stopping_ && !recordWorkLocked()) {
                if (clip.seeking) {
                    // A false return, taken as the deadline passing, leaves the wait so the
                    // deadline check below fails the clip.
                    if (!frameCv_.waitUntil(lock, clip.deadline)) break;
                } else if (recording_ && !clip.muxer) {
                    // A request waits to be taken (its deadline is seen once it is).
                    break;
                } else {
                    frameCv_.wait(lock);
                }
            }
            if (stopping_) break;
        }
        if (readError_) {
            // The clip keeps what it has; nothing queued is given a clip of another stretch of time.
            if (clip.seeking) failSeekingClip(clip, "recording error (camera read time-out)");
            // Ends recording too; a new startRecord is needed before more requests are served.
            dropRecordRequests("recording error (camera read time-out)");
            if (clip.muxer) finishClip(clip);
            clip = Clip{};
            continue;
        }
        if (!clip.muxer && !clip.seeking && !beginClip(clip)) continue;
        std::unique_ptr<MediaPacket> frame = popFrame();
        // A frame captured after the deadline, or no frame once the deadline has passed, fails the
        // seek; a request due at t plus the stall timeout never gets a clip starting later than
        // that.
        if (clip.seeking && (frame ? frame->at : std::chrono::steady_clock::now()) > clip.deadline) {
            if (frame) pushFrontFrame(std::move(frame));  // the next request may still use it
            failSeekingClip(clip, "the camera delivered no footage of its time");
            continue;
        }
        if (!frame || frame->data.empty()) continue;
        writeClipFrame(clip, std::move(frame));
        // E.g. preRecordTime_ 5 and kFps 25 end the clip after (5 + 10) * 25 = 375 frames.
        if (clip.muxer && clip.frames >= (preRecordTime_ + 10) * kFps) finishClip(clip);
    }
    // On stop the clip in progress is finished, not dropped.
    if (clip.muxer) finishClip(clip);
}

// Stamped before the check. A repeated event is accepted but try_emplace keeps the earlier
// request; a new event is taken only while fewer than kMaxPendingRecords wait.
bool RecordMonitor::addSnapRequest(const std::string& eventId, std::unique_ptr<SnapPicMsg> req) {
    req->arrived = std::chrono::steady_clock::now();
    {
        platform::MutexLock lock(snapMutex_);
        if (snapRequests_.count(eventId) || snapRequests_.size() < kMaxPendingRecords) {
            snapRequests_.try_emplace(eventId, std::move(req));
            return true;
        }
    }
    noteRefused(eventId, "too many snapshot requests pending");
    return false;
}

std::size_t RecordMonitor::pendingSnapRequests() {
    platform::MutexLock lock(snapMutex_);
    return snapRequests_.size();
}

std::vector<std::string> RecordMonitor::pendingSnapKeys() {
    platform::MutexLock lock(snapMutex_);
    std::vector<std::string> keys;
    for (const auto& [eventId, req] : snapRequests_) keys.push_back(eventId);
    return keys;
}

bool RecordMonitor::hasSnapRequest(const std::string& eventId) {
    platform::MutexLock lock(snapMutex_);
    return snapRequests_.count(eventId) != 0;
}

void RecordMonitor::snapPicture(const std::string& eventId, std::unique_ptr<SnapPicMsg> req) {
    if (eventId.empty() || !req) return;
    ZV_LOG_INFO("snapshot requested, camera %s, event %s", cameraId().c_str(), eventId.c_str());
    if (!addSnapRequest(eventId, std::move(req))) return;
    H264Decoder* decoder = nullptr;
    {
        platform::MutexLock lock(stateMutex_);
        if (stopped_) return;
        // Made under stateMutex_ on the first snapshot and published through decoderView_ before
        // snapPending_ is set, so pushFrame finds it once it starts feeding frames.
        if (!decoder_) {
            decoder_ = std::make_unique<H264Decoder>();
            decoder_->setJpegCallBack(&RecordMonitor::jpegCallBack, this);
            decoder_->start();
            decoderView_ = decoder_.get();
        }
        decoder = decoder_.get();
    }
    decoder->setSnap(true);
    snapPending_ = true;
}

void RecordMonitor::jpegCallBack(const char* data, int len, void* user) {
    // user is the RecordMonitor registered with setJpegCallBack.
    if (!data || len < 1 || !user) return;
    static_cast<RecordMonitor*>(user)->onJpeg(data, len);
}

// One picture answers every pending request: snapping stops, the map is swapped out under
// snapMutex_, and each request is written to its own target. Requests are dropped during a read
// error or when older than the delivery deadline.
int RecordMonitor::onJpeg(const char* data, int len) {
    if (!data || len < 1) return -1;
    snapPending_ = false;
    if (H264Decoder* d = decoderView_.load()) d->setSnap(false);
    std::map<std::string, std::unique_ptr<SnapPicMsg>> pending;
    {
        platform::MutexLock lock(snapMutex_);
        pending.swap(snapRequests_);
    }
    const std::string id = cameraId();
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [eventId, req] : pending) {
        if (eventId.empty() || !req) continue;
        if (readError_) {
            ZV_LOG_INFO("snapshot of event %s of camera %s dropped: camera read error", eventId.c_str(),
                        id.c_str());
            continue;
        }
        // A picture of a much later time is no answer to the request.
        if (now - req->arrived > deliveryDeadline_.load()) {
            ZV_LOG_ERROR(
                "snapshot of event %s of camera %s failed: the camera delivered no picture of its time",
                eventId.c_str(), id.c_str());
            continue;
        }
        recfiles::Target target;
        if (!makeSnapTarget(*req, target)) continue;
        const int rc = recfiles::writeWholeFile(target, data, static_cast<std::size_t>(len), minFreeBytes());
        if (rc == 0)
            ZV_LOG_INFO("snapshot of event %s of camera %s written: %s", eventId.c_str(), id.c_str(),
                        target.path().c_str());
        else if (rc == -2)
            ZV_LOG_ERROR(
                "snapshot of event %s of camera %s not written: the disk is below its free-space floor",
                eventId.c_str(), id.c_str());
    }
    return 0;
}

}  // namespace zvmg

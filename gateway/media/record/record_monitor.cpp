#include "media/record/record_monitor.h"

#include <algorithm>
#include <utility>

#include "camera/onvif_video_device.h"
#include "media/record/h264_decoder.h"
#include "media/record/mp4_muxer.h"
#include "media/record/sps_parser.h"
#include "platform/log.h"

namespace zvmg {

struct RecordMonitor::Clip {
    std::unique_ptr<Mp4Muxer> muxer;
    std::string path;
    std::string eventId;
    int frames = 0;
    // A request was taken and its path made; the clip begins at the next frame with an SPS.
    bool seeking = false;
};

RecordMonitor::RecordMonitor(std::size_t maxBufferedBytes)
    : maxBytes_(maxBufferedBytes == 0 ? kDefaultMaxBytes : maxBufferedBytes) {}

RecordMonitor::~RecordMonitor() {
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
    if (!data || len <= 0 || len > camera::kMaxFrameBytes) return;
    const bool hasCode = startsWithStartCode(data, len);
    auto packet = std::make_unique<MediaPacket>();
    packet->data.reserve(static_cast<std::size_t>(len) + (hasCode ? 0 : 4));
    if (!hasCode) packet->data.insert(packet->data.end(), {0, 0, 0, 1});
    packet->data.insert(packet->data.end(), data, data + len);
    const std::size_t size = packet->data.size();

    std::deque<std::unique_ptr<MediaPacket>> gone;  // freed outside the lock
    bool droppedWhileRecording = false;
    {
        platform::MutexLock lock(frameMutex_);
        const bool rec = recording_.load();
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
    if (recording_) frameCv_.notifyOne();
    if (droppedWhileRecording)
        ZV_LOG_THROTTLED(capLog_, ZV_LOG_ERROR,
                         "recorder of %s over its %zu bytes while recording: oldest frames dropped (%llu "
                         "more held back)",
                         cameraId().c_str(), maxBytes_);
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

void RecordMonitor::addRecordMsg(std::unique_ptr<JsonObject> msg) {
    if (!msg) return;
    platform::MutexLock lock(recordMutex_);
    recordRequests_.push_back(std::move(msg));
}

void RecordMonitor::setPreRecordTime(int seconds) {
    preRecordTime_ = std::clamp(seconds, 0, kMaxPreRecordSeconds);
}

void RecordMonitor::startRecord(const std::string&) {
    {
        platform::MutexLock lock(stateMutex_);
        if (stopped_) return;
        if (!threadStarted_) {
            threadStarted_ = true;
            recordThread_ = platform::Thread([this] { recordThrd(); });
        }
    }
    {
        platform::MutexLock lock(frameMutex_);
        recording_ = true;
    }
    frameCv_.notifyAll();
}

std::unique_ptr<JsonObject> RecordMonitor::takeRecordRequest() {
    platform::MutexLock lock(recordMutex_);
    if (recordRequests_.empty()) {
        // Under the lock: a request added now is followed by a startRecord that sets it again.
        recording_ = false;
        preRecordTime_ = 0;
        return nullptr;
    }
    std::unique_ptr<JsonObject> r = std::move(recordRequests_.front());
    recordRequests_.pop_front();
    return r;
}

std::vector<std::unique_ptr<JsonObject>> RecordMonitor::takeAllRecordRequests(bool endRecording) {
    std::vector<std::unique_ptr<JsonObject>> all;
    platform::MutexLock lock(recordMutex_);
    if (endRecording) {
        recording_ = false;
        preRecordTime_ = 0;
    }
    for (auto& r : recordRequests_) all.push_back(std::move(r));
    recordRequests_.clear();
    return all;
}

void RecordMonitor::dropRecordRequests(const char* why) {
    const std::string id = cameraId();
    for (const auto& r : takeAllRecordRequests(true))
        ZV_LOG_INFO("record request of event %s of camera %s removed from the queue: %s",
                    r->getBodyString("eventId").c_str(), id.c_str(), why);
}

bool RecordMonitor::recordWorkLocked() const {
    return recording_ && (readError_ || !frames_.empty());
}

bool RecordMonitor::beginClip(Clip& clip) {
    for (;;) {
        std::unique_ptr<JsonObject> req = takeRecordRequest();
        if (!req) return false;
        std::string path = makeRecordPath(req.get());
        const std::string eventId = req->getBodyString("eventId");
        if (path.empty()) {
            ZV_LOG_INFO("record request of event %s of camera %s dropped: no usable clip path",
                        eventId.c_str(), cameraId().c_str());
            continue;
        }
        clip = Clip{};
        clip.path = std::move(path);
        clip.eventId = eventId;
        clip.seeking = true;
        trimForPreRecord(preRecordTime_);
        return true;
    }
}

void RecordMonitor::writeClipFrame(Clip& clip, std::unique_ptr<MediaPacket> frame) {
    if (!clip.muxer) {
        const int sps = findSps(frame->data.data(), frame->len());
        if (sps < 0) return;
        SpsSize size;
        if (parseSps(frame->data.data() + sps, frame->len() - sps, size) != 0) {
            ZV_LOG_INFO("the resolution of camera %s is still 0: its parameter set does not parse",
                        cameraId().c_str());
            return;
        }
        ZV_LOG_INFO("recording of camera %s starts, %dx%d, event %s", cameraId().c_str(), size.width,
                    size.height, clip.eventId.c_str());
        clip.muxer = std::make_unique<Mp4Muxer>();
        clip.seeking = false;
        if (clip.muxer->startMuxter(clip.path.c_str(), size.width, size.height) != 0) {
            ZV_LOG_ERROR("clip %s of camera %s cannot be written; its request is dropped", clip.path.c_str(),
                         cameraId().c_str());
            clip.muxer->stopMuxter();
            clip = Clip{};
            return;
        }
    }
    if (clip.muxer->writeFrame(frame->data.data(), frame->len()) == 0) ++clip.frames;
}

void RecordMonitor::finishClip(Clip& clip) {
    const std::string id = cameraId();
    ZV_LOG_INFO("recording of camera %s ends, %d frames", id.c_str(), clip.frames);
    const bool complete = clip.muxer && clip.muxer->stopMuxter() == 0;
    clip.muxer.reset();
    if (complete) ++clipsWritten_;
    // Requests that came while the clip was written get a copy of it.
    for (const auto& req : takeAllRecordRequests(true)) {
        const std::string target = makeRecordPath(req.get());
        if (target.empty()) continue;
        if (!complete || copyClip(clip.path, target) != 0)
            ZV_LOG_ERROR("no copy of clip %s for event %s of camera %s", clip.path.c_str(),
                         req->getBodyString("eventId").c_str(), id.c_str());
    }
    clip = Clip{};
}

void RecordMonitor::recordThrd() {
    Clip clip;
    for (;;) {
        {
            platform::MutexLock lock(frameMutex_);
            while (!stopping_ && !recordWorkLocked()) frameCv_.wait(lock);
            if (stopping_) break;
        }
        if (readError_) {
            // The clip keeps what it has; nothing queued is given a clip of another stretch of time.
            dropRecordRequests("recording error (camera read time-out)");
            if (clip.muxer) finishClip(clip);
            clip = Clip{};
            continue;
        }
        if (!clip.muxer && !clip.seeking && !beginClip(clip)) continue;
        std::unique_ptr<MediaPacket> frame = popFrame();
        if (!frame || frame->data.empty()) continue;
        writeClipFrame(clip, std::move(frame));
        if (clip.muxer && clip.frames >= (preRecordTime_ + 10) * kFps) finishClip(clip);
    }
    if (clip.muxer) finishClip(clip);
}

void RecordMonitor::addSnapRequest(const std::string& eventId, std::unique_ptr<SnapPicMsg> req) {
    platform::MutexLock lock(snapMutex_);
    snapRequests_.try_emplace(eventId, std::move(req));
}

void RecordMonitor::snapPicture(const std::string& eventId, std::unique_ptr<SnapPicMsg> req) {
    if (eventId.empty() || !req) return;
    ZV_LOG_INFO("snapshot requested, camera %s, event %s", cameraId().c_str(), eventId.c_str());
    addSnapRequest(eventId, std::move(req));
    H264Decoder* decoder = nullptr;
    {
        platform::MutexLock lock(stateMutex_);
        if (stopped_) return;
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
    if (!data || len < 1 || !user) return;
    static_cast<RecordMonitor*>(user)->onJpeg(data, len);
}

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
    for (const auto& [eventId, req] : pending) {
        if (eventId.empty() || !req) continue;
        if (readError_) {
            ZV_LOG_INFO("snapshot of event %s of camera %s dropped: camera read error", eventId.c_str(),
                        id.c_str());
            continue;
        }
        const std::string path = makeSnapPath(*req);
        if (path.empty()) continue;
        if (writeFileAtomic(path, data, static_cast<std::size_t>(len)) == 0)
            ZV_LOG_INFO("snapshot of event %s of camera %s written: %s", eventId.c_str(), id.c_str(),
                        path.c_str());
    }
    return 0;
}

}  // namespace zvmg

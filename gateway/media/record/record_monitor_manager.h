#pragma once
// Carries "recodeVideo" and "snapPicture" commands to the cameras' recorders (message thread) and
// keeps every camera's main stream open for recording by asking live view for one camera per
// recording interval ("videoRecord", interval thread). Both do nothing while cfg.ini's recording
// switch is off.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/messages/json_object.h"
#include "media/record/record_monitor.h"
#include "platform/sync/mutex.h"
#include "platform/sync/queue.h"
#include "platform/sync/thread.h"

namespace zvmg {

class RecordMonitorManager {
  public:
    using Poster = std::function<void(std::unique_ptr<JsonObject>)>;

    static RecordMonitorManager& getInstance();

    // Where "videoRecord" goes (live view's postMsg); gateway/main.cpp sets it before start.
    void setPlayPoster(Poster poster) EXCLUDES(mutex_);
    // Tests: a shorter recording interval than cfg.ini's seconds (nullopt: cfg.ini again).
    void setIntervalForTest(std::optional<std::chrono::milliseconds> interval) EXCLUDES(mutex_);
    // Per-camera frame memory of monitors made from now on (default 64 MiB).
    void setMonitorBufferBytes(std::size_t bytes) EXCLUDES(mutex_);

    // Starts the message and interval threads (each once). 0.
    int start() EXCLUDES(mutex_);
    // Ends both threads, then every recorder's threads (clips being written are finished). 0.
    int stop() EXCLUDES(mutex_);

    // The local configuration endpoint's answer to "recodeVideo"/"snapPicture": 0 when the camera has a
    // recorder that delivers frames (queue the command with pushRecMsg), else 1 (drop it). A clip or
    // snapshot is also refused without a usable path, below the free-space floor of the disk it goes
    // to, or beyond the pending requests a camera may have; a request for a file (snapshots: event id)
    // already asked for is merged (0).
    int commandResult(const JsonObject& msg) EXCLUDES(mutex_);
    // commandResult, and the command queued when that is 0: 1 as well when the queue refuses it (full
    // or stopped). What the endpoint answers.
    int acceptCommand(std::unique_ptr<JsonObject> msg) EXCLUDES(mutex_);
    // Queues a command; the manager owns it from now on. false when the queue is full.
    bool pushRecMsg(std::unique_ptr<JsonObject> msg) EXCLUDES(mutex_);
    std::unique_ptr<JsonObject> popRecMsg();
    void clearRecMsg() EXCLUDES(mutex_);

    // -1 for an empty id or no monitor; an id already present keeps its monitor. 0.
    int addMonitor(const std::string& cameraId, std::shared_ptr<RecordMonitor> monitor) EXCLUDES(mutex_);
    std::shared_ptr<RecordMonitor> findMonitor(const std::string& cameraId) EXCLUDES(mutex_);
    // The camera's recorder, made and registered when it has none (live view's "videoRecord").
    std::shared_ptr<RecordMonitor> findOrCreateMonitor(const std::string& cameraId) EXCLUDES(mutex_);
    // Forgets the camera's recorder; it goes when its last holder lets it go.
    void removeMonitor(const std::string& cameraId) EXCLUDES(mutex_);

    // Carries out one command (the message thread's step; tests call it directly).
    void dealOne(std::unique_ptr<JsonObject> msg);

  private:
    using InFlightKey = std::pair<std::string, bool>;  // camera id, snapshot

    RecordMonitorManager();
    void dealRecMsg();
    void notifyAllPlay();
    // The message thread took a request of `cameraId` out of the queue.
    void takeInFlight(const InFlightKey& key) EXCLUDES(mutex_);
    std::chrono::milliseconds interval() EXCLUDES(mutex_);
    // Waits `d` unless stop comes first; false on stop.
    bool waitInterval(std::chrono::milliseconds d) EXCLUDES(mutex_);

    platform::BoundedQueue<std::unique_ptr<JsonObject>> commands_;
    platform::Mutex mutex_;
    platform::CondVar stopCv_;
    std::map<std::string, std::shared_ptr<RecordMonitor>> monitors_ GUARDED_BY(mutex_);
    // Requests accepted and still in the command queue, per camera and kind (clip or snapshot), in
    // queue order: the clip's file or the snapshot's event id.
    std::map<InFlightKey, std::deque<std::string>> inFlight_ GUARDED_BY(mutex_);
    Poster poster_ GUARDED_BY(mutex_);
    std::optional<std::chrono::milliseconds> testInterval_ GUARDED_BY(mutex_);
    std::size_t monitorBytes_ GUARDED_BY(mutex_) = RecordMonitor::kDefaultMaxBytes;
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool running_ GUARDED_BY(mutex_) = false;
    platform::Thread messageThread_;
    platform::Thread intervalThread_;
};

}  // namespace zvmg

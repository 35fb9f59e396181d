/*
 * Checks and carries the recording commands and keeps the cameras' streams asked for. A command is
 * first judged by commandResult (recorder present and delivering, usable path, free space, pending
 * bound, merge), then queued by pushRecMsg; the message thread pops it and dealOne hands it to the
 * camera's RecordMonitor. inFlight_ holds the keys of accepted commands still in the queue, so the
 * pending bound counts them before the monitor has them; takeInFlight or a refused push gives each
 * place back. The interval thread posts "videoRecord" for one camera per interval through the
 * poster. stop ends both threads before stopping the recorders.
 */
#include "media/record/record_monitor_manager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/config.h"
#include "media/camera/video_device_manager.h"
#include "platform/log.h"

namespace zvmg {

namespace {

// SNAP_PIC_MSG field widths, less the terminator: longer values are refused, not cut.
constexpr std::size_t kSnapFieldMax = 63;
constexpr std::size_t kSnapPathMax = 255;

// The kernel's id of the calling thread, so the two threads' start lines can be told apart in the
// log.
unsigned threadId() {
    return static_cast<unsigned>(::syscall(SYS_gettid));
}

// The snapshot request of a "snapPicture"; null when a value is longer than its field (logged).
std::unique_ptr<SnapPicMsg> snapRequestOf(const JsonObject& msg) {
    auto req = std::make_unique<SnapPicMsg>();
    req->eventId = msg.getBodyString("eventId");
    req->eventDate = msg.getBodyString("eventDate");
    req->eventType = msg.getBodyString("eventType");
    req->snapPath = msg.getBodyString("filePath_snap");
    // Sizes are bytes of the std::string: a 63-byte event id passes, a 64-byte one is refused. The
    // caller treats null as refused (commandResult answers 1, dealOne drops the command).
    if (req->eventId.size() > kSnapFieldMax || req->eventDate.size() > kSnapFieldMax ||
        req->eventType.size() > kSnapFieldMax || req->snapPath.size() > kSnapPathMax) {
        ZV_LOG_ERROR("snapshot of event %s refused: a value is longer than its field", req->eventId.c_str());
        return nullptr;
    }
    return req;
}

}  // namespace

// Made on the first call; C++ makes this initialisation run once even when threads race to it.
RecordMonitorManager& RecordMonitorManager::getInstance() {
    static RecordMonitorManager instance;
    return instance;
}

// RefuseNew: with 1024 commands waiting, the next push is refused, which pushRecMsg turns into
// false.
RecordMonitorManager::RecordMonitorManager()
    : commands_(
          {.capacity = 1024, .policy = platform::DropPolicy::RefuseNew, .name = "record command queue"}) {
    ZV_LOG_INFO("Call RecordMonitorManager Constructor ...");
}

void RecordMonitorManager::setPlayPoster(Poster poster) {
    platform::MutexLock lock(mutex_);
    poster_ = std::move(poster);
}

void RecordMonitorManager::setIntervalForTest(std::optional<std::chrono::milliseconds> interval) {
    platform::MutexLock lock(mutex_);
    testInterval_ = interval;
}

void RecordMonitorManager::setMonitorBufferBytes(std::size_t bytes) {
    platform::MutexLock lock(mutex_);
    // 0 picks the default; only monitors made later by findOrCreateMonitor read this value.
    monitorBytes_ = bytes == 0 ? RecordMonitor::kDefaultMaxBytes : bytes;
}

int RecordMonitorManager::start() {
    {
        platform::MutexLock lock(mutex_);
        // A second start makes no new threads. stopping_ is cleared so that after a stop the new
        // interval thread's waits do not end at once, and restart reopens the queue stop closed.
        if (running_) return 0;
        running_ = true;
        stopping_ = false;
    }
    commands_.restart();
    messageThread_ = platform::Thread([this] { dealRecMsg(); });
    intervalThread_ = platform::Thread([this] { notifyAllPlay(); });
    return 0;
}

int RecordMonitorManager::stop() {
    {
        platform::MutexLock lock(mutex_);
        stopping_ = true;
    }
    // stopping_ is set under the lock before the notify, so a waitInterval between its check and
    // its wait cannot miss it. Both threads are joined before the recorders stop, so no command
    // reaches a stopping recorder.
    stopCv_.notifyAll();
    commands_.stop();
    messageThread_.join();
    intervalThread_.join();
    // Recorders stop before live view lets its sessions go: no clip is cut off by a released camera.
    std::map<std::string, std::shared_ptr<RecordMonitor>> monitors;
    {
        platform::MutexLock lock(mutex_);
        // The recorders are taken out under the lock and stopped outside it, since a recorder's
        // stop waits for its threads.
        monitors.swap(monitors_);
        running_ = false;
    }
    for (auto& [id, monitor] : monitors) monitor->stop();
    clearRecMsg();
    return 0;
}

int RecordMonitorManager::commandResult(const JsonObject& msg) {
    const std::string cameraId = msg.getBodyString("deviceId");
    std::shared_ptr<RecordMonitor> monitor = findMonitor(cameraId);
    if (!monitor || monitor->isReadError()) return 1;
    const std::string eventId = msg.getBodyString("eventId");
    // A camera that never started, or stopped delivering, has no footage of this moment.
    if (!monitor->isDelivering()) {
        monitor->noteRefused(eventId, "the camera delivers no frames");
        return 1;
    }
    const std::string cmd = msg.getHeadString("cmd");
    // Any other command passes with 0 once the camera delivers; only the two recording commands
    // get the checks below.
    if (cmd != "recodeVideo" && cmd != "snapPicture") return 0;
    const bool snap = cmd == "snapPicture";
    recfiles::Target target;
    if (snap) {
        std::unique_ptr<SnapPicMsg> req = snapRequestOf(msg);
        if (!req || !RecordMonitor::makeSnapTarget(*req, target)) return 1;
    } else if (!RecordMonitor::makeRecordTarget(&msg, target)) {
        return 1;
    }
    if (!RecordMonitor::hasFreeSpaceFor(target)) {
        monitor->noteRefused(eventId, "the disk is below its free-space floor");
        return 1;
    }
    // The key must match what hasTarget / hasSnapRequest and the pending key lists of the monitor
    // compare against.
    const std::string key = snap ? eventId : target.path();  // snapshots: one per event id
    {
        platform::MutexLock lock(mutex_);
        // operator[] makes an empty entry; a refusal erases it again when empty, so refused
        // requests leave no entry.
        std::deque<std::string>& queued = inFlight_[{cameraId, snap}];
        // A merged request adds no file, so it skips the bound; its key is still queued so
        // takeInFlight pops one entry per popped command.
        const bool merged = std::find(queued.begin(), queued.end(), key) != queued.end() ||
                            (snap ? monitor->hasSnapRequest(key) : monitor->hasTarget(key));
        if (!merged) {
            // Distinct files, counted once while a request is both in the queue's count and at the
            // monitor (the worker hands it over before it leaves the count).
            std::vector<std::string> distinct =
                snap ? monitor->pendingSnapKeys() : monitor->pendingRecordKeys();
            distinct.insert(distinct.end(), queued.begin(), queued.end());
            std::sort(distinct.begin(), distinct.end());
            const auto waiting =
                static_cast<std::size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
            if (waiting >= RecordMonitor::kMaxPendingRecords) {
                if (queued.empty()) inFlight_.erase({cameraId, snap});
                // mutex_ is let go before the refusal is noted on the monitor.
                lock.unlock();
                monitor->noteRefused(eventId, snap ? "too many snapshot requests pending"
                                                   : "too many record requests pending");
                return 1;
            }
        }
        queued.push_back(key);
    }
    // Ends a refused streak, so its length is logged.
    monitor->noteAccepted();
    return 0;
}

int RecordMonitorManager::acceptCommand(std::unique_ptr<JsonObject> msg) {
    if (!msg) return 1;
    const int rc = commandResult(*msg);
    if (rc != 0) return rc;
    // Answered 0 only once it is queued: a full or stopped queue would drop it.
    return pushRecMsg(std::move(msg)) ? 0 : 1;
}

bool RecordMonitorManager::pushRecMsg(std::unique_ptr<JsonObject> msg) {
    if (!msg) return false;
    // The key is read before the command is moved into the queue.
    const InFlightKey key{msg->getBodyString("deviceId"), msg->getHeadString("cmd") == "snapPicture"};
    const platform::PushResult r = commands_.push(std::move(msg));
    if (r == platform::PushResult::Queued || r == platform::PushResult::QueuedDroppedOldest) return true;
    // Accepted by commandResult but never queued: it holds no place any more.
    platform::MutexLock lock(mutex_);
    auto it = inFlight_.find(key);
    // Drops the newest key of this camera and kind, the place commandResult just added.
    if (it != inFlight_.end() && !it->second.empty()) it->second.pop_back();
    return false;
}

void RecordMonitorManager::takeInFlight(const InFlightKey& key) {
    platform::MutexLock lock(mutex_);
    auto it = inFlight_.find(key);
    if (it == inFlight_.end()) return;
    // The message thread pops commands in queue order, so the oldest key is this command's. Empty
    // deques are erased so the map holds only cameras with queued requests.
    if (!it->second.empty()) it->second.pop_front();
    if (it->second.empty()) inFlight_.erase(it);
}

std::unique_ptr<JsonObject> RecordMonitorManager::popRecMsg() {
    // A zero wait: null at once when the queue is empty.
    std::optional<std::unique_ptr<JsonObject>> m = commands_.popFor(std::chrono::milliseconds(0));
    return m ? std::move(*m) : nullptr;
}

void RecordMonitorManager::clearRecMsg() {
    commands_.clear();
    platform::MutexLock lock(mutex_);
    inFlight_.clear();
}

int RecordMonitorManager::addMonitor(const std::string& cameraId, std::shared_ptr<RecordMonitor> monitor) {
    if (cameraId.empty() || !monitor) return -1;
    platform::MutexLock lock(mutex_);
    // try_emplace leaves an existing monitor in place and still answers 0.
    monitors_.try_emplace(cameraId, std::move(monitor));
    return 0;
}

std::shared_ptr<RecordMonitor> RecordMonitorManager::findMonitor(const std::string& cameraId) {
    if (cameraId.empty()) return nullptr;
    platform::MutexLock lock(mutex_);
    auto it = monitors_.find(cameraId);
    return it == monitors_.end() ? nullptr : it->second;
}

std::shared_ptr<RecordMonitor> RecordMonitorManager::findOrCreateMonitor(const std::string& cameraId) {
    if (cameraId.empty()) return nullptr;
    platform::MutexLock lock(mutex_);
    auto it = monitors_.find(cameraId);
    if (it != monitors_.end()) return it->second;
    auto monitor = std::make_shared<RecordMonitor>(monitorBytes_);
    monitor->setDeviceId(cameraId);
    monitors_.emplace(cameraId, monitor);
    return monitor;
}

void RecordMonitorManager::removeMonitor(const std::string& cameraId) {
    if (cameraId.empty()) return;
    // Declared before the lock, so an early return or the end destroys it only after the lock is
    // released.
    std::shared_ptr<RecordMonitor> gone;  // let go outside the lock: its destructor joins threads
    platform::MutexLock lock(mutex_);
    auto it = monitors_.find(cameraId);
    if (it == monitors_.end()) return;
    gone = std::move(it->second);
    monitors_.erase(it);
    lock.unlock();
}

void RecordMonitorManager::dealRecMsg() {
    ZV_LOG_INFO("deal Recv Video Record Msg, Thrd Id = %u", threadId());
    for (;;) {
        // Blocks until a command arrives; nullopt after commands_.stop() ends the thread.
        std::optional<std::unique_ptr<JsonObject>> msg = commands_.pop();
        if (!msg) return;
        dealOne(std::move(*msg));
    }
}

void RecordMonitorManager::dealOne(std::unique_ptr<JsonObject> msg) {
    if (!msg) return;
    // The request leaves the queue's count once the monitor holds it (or it is dropped).
    struct InFlight {
        RecordMonitorManager* self;
        InFlightKey key;
        ~InFlight() { self->takeInFlight(key); }
    } inFlight{this, {msg->getBodyString("deviceId"), msg->getHeadString("cmd") == "snapPicture"}};
    if (recordSwitch() != 1) {
        ZV_LOG_INFO("video recording is not started (enable_record is not 1): command dropped");
        return;
    }
    const std::string cmd = msg->getHeadString("cmd");
    const std::string cameraId = msg->getBodyString("deviceId");
    const std::string eventId = msg->getBodyString("eventId");
    ZV_LOG_INFO("record command: cmd = %s, deviceId = %s, eventId = %s", cmd.c_str(), cameraId.c_str(),
                eventId.c_str());
    if (cmd.empty() || cameraId.empty() || eventId.empty()) return;
    std::shared_ptr<RecordMonitor> monitor = findMonitor(cameraId);
    if (!monitor) {
        ZV_LOG_INFO("record error. [%s] no recording", cameraId.c_str());
        return;
    }
    if (cmd == "recodeVideo") {
        ZV_LOG_INFO("record video: deviceId = %s, eventId = %s", cameraId.c_str(), eventId.c_str());
        // Read before the message moves into the monitor. addRecordMsg comes first so a refused
        // request changes neither the pre-record time nor the running clip; the pre-record time is
        // set before startRecord, which uses it.
        const int eventTime = msg->getBodyInt("eventTime");
        // A refused request leaves the running clip as it is.
        if (monitor->addRecordMsg(std::move(msg)) < 0) return;
        monitor->setPreRecordTime(eventTime);
        monitor->startRecord(eventId);
        return;
    }
    if (cmd == "snapPicture") {
        ZV_LOG_INFO("snap picture: deviceId = %s, eventId = %s", cameraId.c_str(), eventId.c_str());
        // Checked again, since commands reach dealOne through pushRecMsg or tests without
        // commandResult.
        if (std::unique_ptr<SnapPicMsg> req = snapRequestOf(*msg))
            monitor->snapPicture(eventId, std::move(req));
    }
}

std::chrono::milliseconds RecordMonitorManager::interval() {
    platform::MutexLock lock(mutex_);
    if (testInterval_) return *testInterval_;
    // The test interval, when set, wins over the configured seconds.
    return std::chrono::seconds(effectiveRecordInterval());
}

bool RecordMonitorManager::waitInterval(std::chrono::milliseconds d) {
    // The deadline is fixed once, so wake-ups without a stop do not lengthen the wait.
    const auto until = std::chrono::steady_clock::now() + d;
    platform::MutexLock lock(mutex_);
    while (!stopping_)
        if (!stopCv_.waitUntil(lock, until)) break;
    return !stopping_;
}

void RecordMonitorManager::notifyAllPlay() {
    ZV_LOG_INFO("notify Record, Thrd Id = %u", threadId());
    for (;;) {
        if (!waitInterval(interval())) return;
        if (recordSwitch() != 1) {
            ZV_LOG_INFO("video recording is not started (enable_record is not 1)");
            continue;
        }
        std::vector<std::string> ids;
        // Cameras of both device maps; entries with an empty id or a null record are skipped.
        for (const auto& map : {VideoDeviceManager::getInstance().getSyncedDevices(),
                                VideoDeviceManager::getInstance().getUnsyncedDevices()})
            for (const auto& [id, record] : map)
                if (!id.empty() && record) ids.push_back(id);
        // A round is one wait plus one wait per camera: with 3 cameras and 10 s, each camera is
        // asked every 40 s.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto msg = std::make_unique<JsonObject>();
            msg->setHeadString("cmd", "videoRecord");
            msg->setBodyString("deviceId", ids[i]);
            msg->setBodyString("linkMode", "0");
            msg->setBodyString("sessionId", ids[i]);
            Poster poster;
            {
                platform::MutexLock lock(mutex_);
                // Copied under the lock and called outside it, so setPlayPoster can replace it
                // meanwhile; with no poster the message is dropped.
                poster = poster_;
            }
            if (poster) poster(std::move(msg));
            // One camera per interval; the stop is seen at once.
            if (!waitInterval(interval())) return;
        }
    }
}

}  // namespace zvmg

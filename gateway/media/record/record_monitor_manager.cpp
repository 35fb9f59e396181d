#include "media/record/record_monitor_manager.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "core/config.h"
#include "media/camera/video_device_manager.h"
#include "platform/log.h"

namespace zvmg {

namespace {

// SNAP_PIC_MSG field widths, less the terminator: longer values are refused, not cut.
constexpr std::size_t kSnapFieldMax = 63;
constexpr std::size_t kSnapPathMax = 255;

unsigned threadId() {
    return static_cast<unsigned>(::syscall(SYS_gettid));
}

}  // namespace

RecordMonitorManager& RecordMonitorManager::getInstance() {
    static RecordMonitorManager instance;
    return instance;
}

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
    monitorBytes_ = bytes == 0 ? RecordMonitor::kDefaultMaxBytes : bytes;
}

int RecordMonitorManager::start() {
    {
        platform::MutexLock lock(mutex_);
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
    stopCv_.notifyAll();
    commands_.stop();
    messageThread_.join();
    intervalThread_.join();
    // Recorders stop before live view lets its sessions go: no clip is cut off by a released camera.
    std::map<std::string, std::shared_ptr<RecordMonitor>> monitors;
    {
        platform::MutexLock lock(mutex_);
        monitors.swap(monitors_);
        running_ = false;
    }
    for (auto& [id, monitor] : monitors) monitor->stop();
    commands_.clear();
    return 0;
}

int RecordMonitorManager::commandResult(const JsonObject& msg) {
    std::shared_ptr<RecordMonitor> monitor = findMonitor(msg.getBodyString("deviceId"));
    return monitor && !monitor->isReadError() ? 0 : 1;
}

void RecordMonitorManager::pushRecMsg(std::unique_ptr<JsonObject> msg) {
    if (msg) commands_.push(std::move(msg));
}

std::unique_ptr<JsonObject> RecordMonitorManager::popRecMsg() {
    std::optional<std::unique_ptr<JsonObject>> m = commands_.popFor(std::chrono::milliseconds(0));
    return m ? std::move(*m) : nullptr;
}

void RecordMonitorManager::clearRecMsg() {
    commands_.clear();
}

int RecordMonitorManager::addMonitor(const std::string& cameraId, std::shared_ptr<RecordMonitor> monitor) {
    if (cameraId.empty() || !monitor) return -1;
    platform::MutexLock lock(mutex_);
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
        std::optional<std::unique_ptr<JsonObject>> msg = commands_.pop();
        if (!msg) return;
        dealOne(std::move(*msg));
    }
}

void RecordMonitorManager::dealOne(std::unique_ptr<JsonObject> msg) {
    if (!msg) return;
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
        const int eventTime = msg->getBodyInt("eventTime");
        monitor->addRecordMsg(std::move(msg));
        monitor->setPreRecordTime(eventTime);
        monitor->startRecord(eventId);
        return;
    }
    if (cmd == "snapPicture") {
        ZV_LOG_INFO("snap picture: deviceId = %s, eventId = %s", cameraId.c_str(), eventId.c_str());
        auto req = std::make_unique<SnapPicMsg>();
        req->eventId = eventId;
        req->eventDate = msg->getBodyString("eventDate");
        req->eventType = msg->getBodyString("eventType");
        req->snapPath = msg->getBodyString("filePath_snap");
        if (req->eventId.size() > kSnapFieldMax || req->eventDate.size() > kSnapFieldMax ||
            req->eventType.size() > kSnapFieldMax || req->snapPath.size() > kSnapPathMax) {
            ZV_LOG_ERROR("snapshot of event %s refused: a value is longer than its field", eventId.c_str());
            return;
        }
        monitor->snapPicture(eventId, std::move(req));
    }
}

std::chrono::milliseconds RecordMonitorManager::interval() {
    platform::MutexLock lock(mutex_);
    if (testInterval_) return *testInterval_;
    return std::chrono::seconds(effectiveRecordInterval());
}

bool RecordMonitorManager::waitInterval(std::chrono::milliseconds d) {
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
        for (const auto& map : {VideoDeviceManager::getInstance().getSyncedDevices(),
                                VideoDeviceManager::getInstance().getUnsyncedDevices()})
            for (const auto& [id, record] : map)
                if (!id.empty() && record) ids.push_back(id);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto msg = std::make_unique<JsonObject>();
            msg->setHeadString("cmd", "videoRecord");
            msg->setBodyString("deviceId", ids[i]);
            msg->setBodyString("linkMode", "0");
            msg->setBodyString("sessionId", ids[i]);
            Poster poster;
            {
                platform::MutexLock lock(mutex_);
                poster = poster_;
            }
            if (poster) poster(std::move(msg));
            // One camera per interval; the stop is seen at once.
            if (!waitInterval(interval())) return;
        }
    }
}

}  // namespace zvmg

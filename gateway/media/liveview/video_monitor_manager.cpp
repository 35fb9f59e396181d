/*
 * Routes live-view messages to per-camera sessions. postMsg checks the ids and that the camera is
 * configured, answers a start for an unknown camera at once, and queues everything else on the
 * worker chosen by camera id. On that worker, dealRecMsg finds or makes the main or sub session
 * and calls it. Sessions live in two locked tables, one per stream type, and all share one set of
 * answer senders. Camera-manager changes go through onCamera, so they run in order with that
 * camera's requests.
 */
#include "media/liveview/video_monitor_manager.h"

#include "core/messages/message_ids.h"
#include "media/camera/video_device_manager.h"
#include "platform/log.h"

namespace zvmg {

VideoMonitorManager& VideoMonitorManager::getInstance() {
    // Never destroyed: sessions and workers may still be in use by other threads at process exit.
    static VideoMonitorManager* instance = new VideoMonitorManager();
    return *instance;
}

VideoMonitorManager::VideoMonitorManager() : VideoMonitorManager(Options{}) {}

VideoMonitorManager::VideoMonitorManager(Options options) : options_(options) {
    ZV_LOG_INFO("Call VideoMonitorManager Constructor ...");
}

// The workers are stopped first, so no queued message reaches a session while the tables are being
// cleared.
VideoMonitorManager::~VideoMonitorManager() {
    stop();
    clearMainMonitors();
    clearSubMonitors();
}

int VideoMonitorManager::start() {
    // Every queued message is handed to dealRecMsg on the worker that dequeued it.
    return workers_.start(
        MSG_TYPE_VIDEO_MONITOR, [this](std::unique_ptr<JsonObject> msg) { dealRecMsg(std::move(msg)); },
        options_.worker);
}

int VideoMonitorManager::stop() {
    return workers_.stop();
}

void VideoMonitorManager::setTcpClient(std::shared_ptr<ISend> client) {
    senders_->setCloud(std::move(client));
}

void VideoMonitorManager::setUdpSocket(std::shared_ptr<ISend> socket) {
    senders_->setUdp(std::move(socket));
}

int VideoMonitorManager::postMsg(std::unique_ptr<JsonObject> msg) {
    if (!msg) return -1;
    const std::string cameraId = msg->getBodyString("deviceId");
    if (cameraId.empty()) return -1;
    const std::string cmd = msg->getHeadString("cmd");
    // Ids the tables cannot hold (too long, control characters) never name a camera or a session;
    // refused before anything keeps them (the ids themselves are not logged).
    const std::string sessionId = msg->getBodyString("sessionId");
    const std::size_t sessionIdBytes = sessionId.size();
    if (!isAcceptableId(cameraId) || !isAcceptableId(sessionId)) {
        ZV_LOG_THROTTLED(longIdLog_, ZV_LOG_ERROR,
                         "%.32s refused: deviceId of %zu bytes, sessionId of %zu bytes (at most %zu bytes "
                         "each, no control characters; %llu more refused)",
                         cmd.c_str(), cameraId.size(), sessionIdBytes, kMaxIdBytes);
        return -1;
    }
    VideoDeviceManager& cameras = VideoDeviceManager::getInstance();
    // A camera counts as known if it is in either the synced or the unsynced list.
    if (!cameras.findSyncedDevice(cameraId) && !cameras.findUnsyncedDevice(cameraId)) {
        // Nothing is kept for an id nobody configured: no session and no worker entry.
        if (cmd == "startRealPlay" && msg->getHeadString("msgType") != "resp") {
            ZV_LOG_INFO("video device does not exist, deviceId = %s", cameraId.c_str());
            const std::string text = mediaRespText(*msg, {}, MEDIA_RESULT_UNKNOWN_DEVICE);
            // The senders are held as shared pointers for the delivery, so a concurrent
            // setTcpClient or setUdpSocket cannot free them mid-send.
            std::shared_ptr<ISend> cloud = senders_->cloud();
            std::shared_ptr<ISend> udp = senders_->udp();
            deliverMediaText(*msg, text, cloud.get(), udp.get(), msg->getHeadString("sourceIp"),
                             BaseMediaTalk::defaultPeerPort());
        } else {
            ZV_LOG_THROTTLED(unknownLog_, ZV_LOG_INFO,
                             "%.32s for unknown video device %s dropped (%llu more refused)", cmd.c_str(),
                             cameraId.c_str());
        }
        return -3;
    }
    // The worker is keyed by camera id, so every message of one camera is handled in arrival order
    // on one thread.
    return workers_.postMsg(cameraId, std::move(msg)) >= 0 ? 0 : -2;
}

std::shared_ptr<VideoMonitor> VideoMonitorManager::createMonitor(const std::string& cameraId, int linkMode) {
    auto monitor = BaseMediaTalk::create<VideoMonitor>(options_.session);
    monitor->setLinkMode(linkMode);
    monitor->shareSenders(senders_);
    // Messages a session sends back to itself, such as a stop, re-enter through postMsg and pass
    // the same checks and worker.
    monitor->setPoster([this](std::unique_ptr<JsonObject> m) { postMsg(std::move(m)); });
    // Any linkMode other than 0 is filed as a sub-stream session.
    if (linkMode == 0)
        addMainMonitor(cameraId, monitor);
    else
        addSubMonitor(cameraId, monitor);
    return monitor;
}

int VideoMonitorManager::dealRecMsg(std::unique_ptr<JsonObject> msg) {
    if (!msg) return -1;
    const int linkMode = readLinkMode(msg->getBodyString("linkMode"));
    const std::string cmd = msg->getHeadString("cmd");
    const std::string msgType = msg->getHeadString("msgType");
    const std::string cameraId = msg->getBodyString("deviceId");
    const std::string sessionId = msg->getBodyString("sessionId");
    if (cameraId.empty() || sessionId.empty()) return -1;
    ZV_LOG_INFO("live view request received, cmd = %s, deviceId = %s, sessionId = %s, msgType = %s",
                cmd.c_str(), cameraId.c_str(), sessionId.c_str(), msgType.c_str());

    if (cmd == "startRealPlay") {
        // Responses to a start carry nothing to act on.
        if (msgType == "resp") return 0;
        std::shared_ptr<VideoMonitor> monitor;
        if (linkMode == 0) {
            ZV_LOG_INFO("HD play requested, deviceId = %s", cameraId.c_str());
            monitor = findMainMonitor(cameraId);
        } else {
            ZV_LOG_INFO("SD play requested, deviceId = %s", cameraId.c_str());
            monitor = findSubMonitor(cameraId);
        }
        // On the first request for a camera and stream, no session exists yet, so one is made and
        // registered here.
        if (!monitor) monitor = createMonitor(cameraId, linkMode);
        // The session keeps the request while its client plays.
        if (int r = monitor->reqRealPlay(std::shared_ptr<JsonObject>(std::move(msg))); r != 0)
            ZV_LOG_ERROR("req play error. deviceId = %s, errorCode = %d", cameraId.c_str(), r);
        return 0;
    }
    if (cmd == "stopRealPlay") {
        if (msgType == "resp") return 0;
        // The stop's linkMode is not used; each of the camera's two sessions that holds this
        // session id gets the stop.
        for (const auto& monitor : {findMainMonitor(cameraId), findSubMonitor(cameraId)})
            if (monitor && monitor->findRequest(sessionId)) monitor->stopRealPlay(*msg);
        return 0;
    }
    if (cmd == "videoRecord") {
        std::shared_ptr<VideoMonitor> monitor = findMainMonitor(cameraId);
        // A recording always uses the main stream's session, creating it if needed.
        if (!monitor) monitor = createMonitor(cameraId, 0);
        if (int r = monitor->reqRealPlay(std::shared_ptr<JsonObject>(std::move(msg))); r != 0)
            ZV_LOG_ERROR("req videoRecord error. deviceId = %s, errorCode = %d", cameraId.c_str(), r);
        return 0;
    }
    return 0;
}

int VideoMonitorManager::MonitorTable::add(const std::string& id, std::shared_ptr<VideoMonitor> monitor) {
    if (id.empty() || !monitor) return -1;
    platform::MutexLock lock(mutex_);
    // emplace keeps an existing entry. A second add for the same id leaves the first session in
    // place and still returns 0. Within one camera's worker, find-then-create prevents that case.
    map_.emplace(id, std::move(monitor));
    return 0;
}

std::shared_ptr<VideoMonitor> VideoMonitorManager::MonitorTable::find(const std::string& id) {
    if (id.empty()) return nullptr;
    platform::MutexLock lock(mutex_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

std::shared_ptr<VideoMonitor> VideoMonitorManager::MonitorTable::take(const std::string& id) {
    if (id.empty()) return nullptr;
    platform::MutexLock lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    // The session leaves the map under the lock. Its destruction happens in the caller, after the
    // lock is released.
    std::shared_ptr<VideoMonitor> monitor = std::move(it->second);
    map_.erase(it);
    return monitor;
}

void VideoMonitorManager::MonitorTable::clear() {
    MonitorMap gone;
    {
        platform::MutexLock lock(mutex_);
        // The table is emptied under the lock; new adds go into the fresh map.
        gone.swap(map_);
    }
    // Destroyed here, without the lock: a session closes its camera and stops its engines.
    gone.clear();
}

int VideoMonitorManager::addMainMonitor(const std::string& cameraId, std::shared_ptr<VideoMonitor> monitor) {
    return main_.add(cameraId, std::move(monitor));
}

int VideoMonitorManager::addSubMonitor(const std::string& cameraId, std::shared_ptr<VideoMonitor> monitor) {
    return sub_.add(cameraId, std::move(monitor));
}

std::shared_ptr<VideoMonitor> VideoMonitorManager::findMainMonitor(const std::string& cameraId) {
    return main_.find(cameraId);
}

std::shared_ptr<VideoMonitor> VideoMonitorManager::findSubMonitor(const std::string& cameraId) {
    return sub_.find(cameraId);
}

void VideoMonitorManager::deleteMainMonitor(const std::string& cameraId) {
    // The returned pointer is dropped here, outside the table lock. If this was the last holder,
    // the session closes its camera and engines at this point.
    main_.take(cameraId);
}

void VideoMonitorManager::deleteSubMonitor(const std::string& cameraId) {
    sub_.take(cameraId);
}

void VideoMonitorManager::clearMainMonitors() {
    main_.clear();
}

void VideoMonitorManager::clearSubMonitors() {
    sub_.clear();
}

void VideoMonitorManager::onCamera(const std::string& cameraId, std::function<void()> work) {
    // On the camera's worker, in line with its requests; at once when no worker runs.
    std::function<void()> copy = work;
    int rc = workers_.postTask(cameraId, std::move(work));
    // Any other negative result means the work was dropped, not run.
    if (rc == -1)
        copy();
    else if (rc < 0)
        ZV_LOG_ERROR("camera change of %s not carried out: its worker's queue is full", cameraId.c_str());
}

void VideoMonitorManager::closeMonitorDevice(const std::string& cameraId, int streamType) {
    // The lambda captures the id by value and looks the session up when it runs. A session made or
    // deleted in between is therefore seen as it is at that time.
    onCamera(cameraId, [this, cameraId, streamType] {
        std::shared_ptr<VideoMonitor> m =
            streamType == 0 ? findMainMonitor(cameraId) : findSubMonitor(cameraId);
        if (m) m->closeDevice();
    });
}

void VideoMonitorManager::reopenMonitorDevice(const std::string& cameraId, int streamType) {
    onCamera(cameraId, [this, cameraId, streamType] {
        std::shared_ptr<VideoMonitor> m =
            streamType == 0 ? findMainMonitor(cameraId) : findSubMonitor(cameraId);
        if (m) m->reopenDevice();
    });
}

void VideoMonitorManager::deleteMonitor(const std::string& cameraId, int streamType) {
    onCamera(cameraId, [this, cameraId, streamType] {
        // Like the stream choice in the close and reopen calls above, 0 selects the main table and
        // any other value the sub table.
        if (streamType == 0)
            deleteMainMonitor(cameraId);
        else
            deleteSubMonitor(cameraId);
    });
}

}  // namespace zvmg

/*
 * Keeps the gateway's cameras in two locked maps of immutable records, synced and unsynced, and
 * mirrors every change into the device table. Every change (start-up load, configuration, sync
 * answer, delete) runs under changeMutex_, so each one reads, writes the row and replaces the map
 * entry without another change building on the same old record. A change always installs a new
 * record rather than editing the old one. Live view is told afterwards, through callLiveView, with
 * no lock held.
 */
#include "media/camera/video_device_manager.h"

#include <new>
#include <utility>

#include "platform/log.h"

namespace zvmg {
namespace {

// The configuration message's values in a camera record.
void applyMessage(DeviceTablePo& r, const JsonObject& msg) {
    r.setDevIp(msg.getBodyString("cameraIP"));
    r.setDevLoginUser(msg.getBodyString("cameraUserName"));
    r.setDevLoginPwd(msg.getBodyString("cameraPassword"));
    // A port outside 0..65535 is refused: the stored one stays.
    if (int port = msg.getBodyInt("cameraPort"); port >= 0 && port <= 65535)
        r.setDevPort(port);
    else
        ZV_LOG_ERROR("camera %s: cameraPort %d refused, not 0..65535", r.getDevId().c_str(), port);
    // The plugin name, MAC address and equipment type are stored but are not compared by
    // loginChanged, so changing only these never reopens a stream.
    r.setPluginName(msg.getBodyString("cameraType"));
    r.setMainRtspUri(msg.getBodyString("mainRtspUri"));
    r.setSubRtspUri(msg.getBodyString("subRtspUri"));
    r.setMacAddr(msg.getBodyString("devMacAddr"));
    r.setEquipType(msg.getBodyString("equipType"));
}

// What a running stream was opened with: a change of any of these must reopen it. The address and
// login serve both streams; each RTSP address only its own.
bool loginChanged(const DeviceTablePo& a, const DeviceTablePo& b) {
    // Example: a new password alone makes this true, so both main and sub streams reopen in
    // addDevice.
    return a.getDevIp() != b.getDevIp() || a.getDevLoginUser() != b.getDevLoginUser() ||
           a.getDevLoginPwd() != b.getDevLoginPwd() || a.getDevPort() != b.getDevPort();
}

}  // namespace

CameraRecord LockedCameraMap::find(const std::string& id) const {
    // Empty ids are never inserted, so they are answered without taking the lock.
    if (id.empty()) return nullptr;
    platform::MutexLock lock(mutex_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

void LockedCameraMap::insert(const std::string& id, CameraRecord record) {
    if (id.empty() || !record) return;
    platform::MutexLock lock(mutex_);
    // emplace leaves an existing entry untouched, so a second insert for the same id is ignored.
    map_.emplace(id, std::move(record));
}

CameraRecord LockedCameraMap::take(const std::string& id) {
    platform::MutexLock lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    CameraRecord r = std::move(it->second);
    map_.erase(it);
    return r;
}

bool LockedCameraMap::replace(const std::string& id, CameraRecord record) {
    platform::MutexLock lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    it->second = std::move(record);
    return true;
}

CameraMap LockedCameraMap::copy() const {
    platform::MutexLock lock(mutex_);
    return map_;
}

void LockedCameraMap::clear() {
    platform::MutexLock lock(mutex_);
    map_.clear();
}

VideoDeviceManager& VideoDeviceManager::getInstance() {
    // A function-local static is built once, on the first call; its initialisation is thread-safe
    // in C++11.
    static VideoDeviceManager instance;
    return instance;
}

VideoDeviceManager::VideoDeviceManager() {
    ZV_LOG_INFO("Call VideoDeviceManager Constructor...");
}

DeviceTableDao* VideoDeviceManager::dao() {
    // Created lazily with nothrow; on allocation failure this returns null, and the callers here
    // that check for null return without doing anything.
    if (!dao_) dao_.reset(new (std::nothrow) DeviceTableDao());
    return dao_.get();
}

void VideoDeviceManager::queryDeviceInDb() {
    platform::MutexLock change(changeMutex_);
    DeviceTableDao* table = dao();
    if (!table) return;
    // If a duplicate id appears among the rows, the first one is kept, because insert ignores ids
    // already present.
    for (auto& row : table->selectByType(kCameraDevType)) {
        if (!row) continue;
        std::string id = row->getDevId();
        if (row->getUpdateFlag() == kUpdatedFlag) {
            ZV_LOG_INFO("camera %s is already synced to the signalling server", id.c_str());
            addSyncedDevice(id, CameraRecord(std::move(row)));
        } else {
            ZV_LOG_INFO("camera %s is not yet synced to the signalling server", id.c_str());
            addUnsyncedDevice(id, CameraRecord(std::move(row)));
        }
    }
}

bool VideoDeviceManager::talkDeviceUses(const std::string& id) {
    for (const auto& row : dao()->selectByType(kTalkDevType))
        if (row && row->getDevId() == id) return true;
    return false;
}

bool VideoDeviceManager::replaceDevice(const std::string& id, CameraRecord record) {
    // Unsynced is tried first; the synced map is tried only when unsynced has no such id.
    return unsynced_.replace(id, record) || synced_.replace(id, record);
}

void VideoDeviceManager::addDevice(const JsonObject* msg) {
    if (!msg) return;
    const std::string id = msg->getBodyString("cameraId");
    bool mainChanged = false;
    bool subChanged = false;
    {
        platform::MutexLock change(changeMutex_);
        DeviceTableDao* table = dao();
        if (!table || id.empty()) return;
        // A known camera may be in either map, so both are searched; unsynced is searched first.
        CameraRecord old = findUnsyncedDevice(id);
        if (!old) old = findSyncedDevice(id);

        if (!old) {
            // The table holds one row per id: a talk device's id cannot become a camera as well.
            if (talkDeviceUses(id)) {
                ZV_LOG_ERROR("camera %s not added: a talk device has that id", id.c_str());
                return;
            }
            auto record = std::make_shared<DeviceTablePo>();
            record->setDevId(id);
            record->setDevType(kCameraDevType);
            applyMessage(*record, *msg);
            // The row is written before the camera enters the map. New cameras always start
            // unsynced, until dealSyncResp gets the cloud's acknowledgement.
            table->insertRecord(record.get());
            addUnsyncedDevice(id, std::move(record));
            ZV_LOG_INFO("camera %s added", id.c_str());
            return;
        }

        // A copy of the old record is edited, so anyone holding the old record keeps an unchanged
        // snapshot.
        auto record = std::make_shared<DeviceTablePo>(*old);
        applyMessage(*record, *msg);
        const bool login = loginChanged(*old, *record);
        // Example: only subRtspUri differs, so login is false, mainChanged is false and subChanged
        // is true; only stream 1 is reopened.
        mainChanged = login || old->getMainRtspUri() != record->getMainRtspUri();
        subChanged = login || old->getSubRtspUri() != record->getSubRtspUri();
        table->updateRecord(record.get());
        replaceDevice(id, std::move(record));
        ZV_LOG_INFO("camera %s updated%s%s", id.c_str(), mainChanged ? "; its main stream opens again" : "",
                    subChanged ? "; its sub stream opens again" : "");
    }
    // Outside the lock (the new record is in place): live view calls into its own sessions.
    if (mainChanged || subChanged)
        callLiveView(&CameraLiveViewControl::reopenMonitorDevice, id, mainChanged, subChanged);
}

void VideoDeviceManager::dealSyncResp(const JsonObject* msg) {
    if (!msg) return;
    const std::string id = msg->getBodyString("deviceId");
    // A nonzero result code or a missing id leaves the camera unsynced, so a later acknowledgement
    // can still move it.
    if (id.empty() || msg->getBodyInt("resultCode") != 0) return;
    platform::MutexLock change(changeMutex_);
    // Only cameras still unsynced move; a repeated acknowledgement finds nothing and returns.
    CameraRecord old = removeUnsyncedDevice(id);
    if (!old) return;
    auto record = std::make_shared<DeviceTablePo>(*old);
    record->setUpdateFlag(kUpdatedFlag);
    // The map is switched before the row is written, so lookups see the camera as synced at once.
    addSyncedDevice(id, record);
    if (DeviceTableDao* table = dao()) table->updateRecord(record.get());
}

void VideoDeviceManager::deleteDevice(const JsonObject* msg) {
    if (!msg) return;
    const std::string id = msg->getBodyString("deviceId");
    {
        platform::MutexLock change(changeMutex_);
        DeviceTableDao* table = dao();
        if (!table || id.empty()) return;
        CameraRecord record = removeUnsyncedDevice(id);
        // If an id is in both maps, the synced record is the one whose row is deleted.
        if (CameraRecord synced = removeSyncedDevice(id)) record = std::move(synced);
        if (!record) return;
        table->deleteRecord(record.get());
    }
    // Out of the maps first, so no live-view request opens a new monitor for it meanwhile. A camera
    // object still running keeps its own copy of the record until the monitor is gone.
    callLiveView(&CameraLiveViewControl::deleteMonitor, id);
    ZV_LOG_INFO("camera %s deleted", id.c_str());
}

CameraRecord VideoDeviceManager::findSyncedDevice(const std::string& id) {
    return synced_.find(id);
}

CameraRecord VideoDeviceManager::findUnsyncedDevice(const std::string& id) {
    return unsynced_.find(id);
}

CameraMap VideoDeviceManager::getSyncedDevices() {
    return synced_.copy();
}

CameraMap VideoDeviceManager::getUnsyncedDevices() {
    return unsynced_.copy();
}

void VideoDeviceManager::addSyncedDevice(const std::string& id, CameraRecord record) {
    synced_.insert(id, std::move(record));
}

void VideoDeviceManager::addUnsyncedDevice(const std::string& id, CameraRecord record) {
    unsynced_.insert(id, std::move(record));
}

CameraRecord VideoDeviceManager::removeSyncedDevice(const std::string& id) {
    return synced_.take(id);
}

CameraRecord VideoDeviceManager::removeUnsyncedDevice(const std::string& id) {
    return unsynced_.take(id);
}

void VideoDeviceManager::clearSyncedDevices() {
    synced_.clear();
}

void VideoDeviceManager::clearUnsyncedDevices() {
    unsynced_.clear();
}

void VideoDeviceManager::setLiveViewControl(CameraLiveViewControl control) {
    platform::MutexLock lock(controlMutex_);
    control_ = std::move(control);
}

void VideoDeviceManager::callLiveView(
    std::function<void(const std::string&, int)> CameraLiveViewControl::*operation, const std::string& id,
    bool main, bool sub) {
    // The function is copied under controlMutex_ and then called without the lock, so
    // setLiveViewControl may replace control_ meanwhile without affecting this call.
    std::function<void(const std::string&, int)> call;
    {
        platform::MutexLock lock(controlMutex_);
        call = control_.*operation;
    }
    if (!call) return;
    // Main goes first (streamType 0), then sub (1); with the defaults, both run.
    if (main) call(id, 0);
    if (sub) call(id, 1);
}

void VideoDeviceManager::resetForTest() {
    // changeMutex_ is held so no change runs while the state is cleared. It is taken before
    // setLiveViewControl takes controlMutex_, the lock order the header declares.
    platform::MutexLock change(changeMutex_);
    clearSyncedDevices();
    clearUnsyncedDevices();
    dao_.reset();
    setLiveViewControl({});
}

}  // namespace zvmg

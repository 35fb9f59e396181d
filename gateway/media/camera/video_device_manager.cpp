#include "media/camera/video_device_manager.h"

#include <new>
#include <utility>

#include "platform/log.h"

namespace zvmg {
namespace {

CameraRecord lookup(std::mutex& m, const CameraMap& map, const std::string& id) {
    if (id.empty()) return nullptr;
    std::lock_guard lock(m);
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
}

void insert(std::mutex& m, CameraMap& map, const std::string& id, CameraRecord record) {
    if (id.empty() || !record) return;
    std::lock_guard lock(m);
    map.emplace(id, std::move(record));
}

CameraRecord take(std::mutex& m, CameraMap& map, const std::string& id) {
    std::lock_guard lock(m);
    auto it = map.find(id);
    if (it == map.end()) return nullptr;
    CameraRecord r = std::move(it->second);
    map.erase(it);
    return r;
}

// The configuration message's values in a camera record.
void applyMessage(DeviceTablePo& r, const JsonObject& msg) {
    r.setDevIp(msg.getBodyString("cameraIP"));
    r.setDevLoginUser(msg.getBodyString("cameraUserName"));
    r.setDevLoginPwd(msg.getBodyString("cameraPassword"));
    r.setDevPort(msg.getBodyInt("cameraPort"));
    r.setPluginName(msg.getBodyString("cameraType"));
    r.setMainRtspUri(msg.getBodyString("mainRtspUri"));
    r.setSubRtspUri(msg.getBodyString("subRtspUri"));
    r.setMacAddr(msg.getBodyString("devMacAddr"));
    r.setEquipType(msg.getBodyString("equipType"));
}

// What a running stream was opened with: a change of any of these must reopen it. The address and
// login serve both streams; each RTSP address only its own.
bool loginChanged(const DeviceTablePo& a, const DeviceTablePo& b) {
    return a.getDevIp() != b.getDevIp() || a.getDevLoginUser() != b.getDevLoginUser() ||
           a.getDevLoginPwd() != b.getDevLoginPwd() || a.getDevPort() != b.getDevPort();
}

}  // namespace

VideoDeviceManager& VideoDeviceManager::getInstance() {
    static VideoDeviceManager instance;
    return instance;
}

VideoDeviceManager::VideoDeviceManager() {
    ZV_LOG_INFO("Call VideoDeviceManager Constructor...");
}

DeviceTableDao* VideoDeviceManager::dao() {
    if (!dao_) dao_.reset(new (std::nothrow) DeviceTableDao());
    return dao_.get();
}

void VideoDeviceManager::queryDeviceInDb() {
    std::lock_guard change(changeMutex_);
    DeviceTableDao* table = dao();
    if (!table) return;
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
    {
        std::lock_guard lock(unsyncedMutex_);
        auto it = unsynced_.find(id);
        if (it != unsynced_.end()) {
            it->second = std::move(record);
            return true;
        }
    }
    std::lock_guard lock(syncedMutex_);
    auto it = synced_.find(id);
    if (it == synced_.end()) return false;
    it->second = std::move(record);
    return true;
}

void VideoDeviceManager::addDevice(const JsonObject* msg) {
    if (!msg) return;
    const std::string id = msg->getBodyString("cameraId");
    bool mainChanged = false;
    bool subChanged = false;
    {
        std::lock_guard change(changeMutex_);
        DeviceTableDao* table = dao();
        if (!table || id.empty()) return;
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
            table->insertRecord(record.get());
            addUnsyncedDevice(id, std::move(record));
            ZV_LOG_INFO("camera %s added", id.c_str());
            return;
        }

        auto record = std::make_shared<DeviceTablePo>(*old);
        applyMessage(*record, *msg);
        const bool login = loginChanged(*old, *record);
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
    if (id.empty() || msg->getBodyInt("resultCode") != 0) return;
    std::lock_guard change(changeMutex_);
    CameraRecord old = removeUnsyncedDevice(id);
    if (!old) return;
    auto record = std::make_shared<DeviceTablePo>(*old);
    record->setUpdateFlag(kUpdatedFlag);
    addSyncedDevice(id, record);
    if (DeviceTableDao* table = dao()) table->updateRecord(record.get());
}

void VideoDeviceManager::deleteDevice(const JsonObject* msg) {
    if (!msg) return;
    const std::string id = msg->getBodyString("deviceId");
    {
        std::lock_guard change(changeMutex_);
        DeviceTableDao* table = dao();
        if (!table || id.empty()) return;
        CameraRecord record = removeUnsyncedDevice(id);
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
    return lookup(syncedMutex_, synced_, id);
}

CameraRecord VideoDeviceManager::findUnsyncedDevice(const std::string& id) {
    return lookup(unsyncedMutex_, unsynced_, id);
}

CameraMap VideoDeviceManager::getSyncedDevices() {
    std::lock_guard lock(syncedMutex_);
    return synced_;
}

CameraMap VideoDeviceManager::getUnsyncedDevices() {
    std::lock_guard lock(unsyncedMutex_);
    return unsynced_;
}

void VideoDeviceManager::addSyncedDevice(const std::string& id, CameraRecord record) {
    insert(syncedMutex_, synced_, id, std::move(record));
}

void VideoDeviceManager::addUnsyncedDevice(const std::string& id, CameraRecord record) {
    insert(unsyncedMutex_, unsynced_, id, std::move(record));
}

CameraRecord VideoDeviceManager::removeSyncedDevice(const std::string& id) {
    return take(syncedMutex_, synced_, id);
}

CameraRecord VideoDeviceManager::removeUnsyncedDevice(const std::string& id) {
    return take(unsyncedMutex_, unsynced_, id);
}

void VideoDeviceManager::clearSyncedDevices() {
    std::lock_guard lock(syncedMutex_);
    synced_.clear();
}

void VideoDeviceManager::clearUnsyncedDevices() {
    std::lock_guard lock(unsyncedMutex_);
    unsynced_.clear();
}

void VideoDeviceManager::setLiveViewControl(CameraLiveViewControl control) {
    std::lock_guard lock(controlMutex_);
    control_ = std::move(control);
}

void VideoDeviceManager::callLiveView(
    std::function<void(const std::string&, int)> CameraLiveViewControl::*operation, const std::string& id,
    bool main, bool sub) {
    std::function<void(const std::string&, int)> call;
    {
        std::lock_guard lock(controlMutex_);
        call = control_.*operation;
    }
    if (!call) return;
    if (main) call(id, 0);
    if (sub) call(id, 1);
}

void VideoDeviceManager::resetForTest() {
    std::lock_guard change(changeMutex_);
    clearSyncedDevices();
    clearUnsyncedDevices();
    dao_.reset();
    setLiveViewControl({});
}

}  // namespace zvmg

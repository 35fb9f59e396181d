#include "media/talk/talk_device_manager.h"

#include <new>
#include <utility>
#include <vector>

#include "media/talk/talk_device_kinds.h"
#include "media/talk/talk_device_stream.h"
#include "media/talk/video_talk_link.h"
#include "platform/log.h"

namespace zvmg {
namespace {

constexpr const char* kTalkType = "VOIP";
constexpr const char* kCameraType = "IPC";
constexpr const char* kSynced = "updated";

}  // namespace

TalkDevicePtr TalkDeviceRegistry::find(const std::string& id) {
    if (id.empty()) return nullptr;
    platform::MutexLock lock(mutex_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

void TalkDeviceRegistry::insert(const std::string& id, TalkDevicePtr device) {
    if (id.empty() || !device) return;
    platform::MutexLock lock(mutex_);
    map_.emplace(id, std::move(device));
}

TalkDevicePtr TalkDeviceRegistry::take(const std::string& id) {
    if (id.empty()) return nullptr;
    platform::MutexLock lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    TalkDevicePtr d = std::move(it->second);
    map_.erase(it);
    return d;
}

TalkDeviceMap TalkDeviceRegistry::copy() {
    platform::MutexLock lock(mutex_);
    return map_;
}

TalkDeviceMap TalkDeviceRegistry::takeAll() {
    platform::MutexLock lock(mutex_);
    TalkDeviceMap all;
    all.swap(map_);
    return all;
}

TalkDeviceManager& TalkDeviceManager::getInstance() {
    static TalkDeviceManager* instance = new TalkDeviceManager;
    return *instance;
}

TalkDeviceManager::TalkDeviceManager() {
    ZV_LOG_INFO("Call TalkDeviceManager Constructor...");
}

DeviceTableDao* TalkDeviceManager::dao() {
    if (!dao_) dao_.reset(new (std::nothrow) DeviceTableDao());
    return dao_.get();
}

std::vector<std::string> TalkDeviceManager::sinkKeys(const std::string& talkId,
                                                     const std::string& pluginName) {
    // A "WIN_SDK" device is known to RelayTalk by its plain id and to IntercomTalk with "_proxy".
    if (pluginName == kWinSdk) return {talkId, talkId + kProxySuffix};
    return {talkId + kProxySuffix};
}

TalkDevicePtr TalkDeviceManager::makeDevice(const DeviceTablePo& row) {
    TalkDevicePtr device = makeTalkDevice(row.getPluginName());
    if (!device) return nullptr;
    device->setTalkId(row.getDevId());
    device->setTableRow(row);
    // In the sink before init, so what the plug-in reports from its first call finds the device.
    for (const auto& key : sinkKeys(row.getDevId(), row.getPluginName()))
        TalkDeviceStream::getInstance().addTalkDevice(key, device);
    return device;
}

bool TalkDeviceManager::cameraUses(const std::string& id) {
    for (const auto& row : dao()->selectByType(kCameraType))
        if (row && row->getDevId() == id) return true;
    return false;
}

void TalkDeviceManager::queryTalkDeviceInDb() {
    platform::MutexLock change(changeMutex_);
    DeviceTableDao* table = dao();
    if (!table) return;
    for (const auto& row : table->selectByType(kTalkType)) {
        if (!row) continue;
        TalkDevicePtr device = makeDevice(*row);
        if (!device) {
            ZV_LOG_INFO("talk device %s skipped: plugin_name \"%s\" names no kind", row->getDevId().c_str(),
                        row->getPluginName().c_str());
            continue;
        }
        if (row->getUpdateFlag() == kSynced) {
            ZV_LOG_INFO("Query Updated VOIP Device From Db. Device Id = %s.Device Type = %s",
                        row->getDevId().c_str(), row->getPluginName().c_str());
            addSyncedDevice(row->getDevId(), device);
        } else {
            ZV_LOG_INFO("Query No Updated VOIP Device From Db. Device Id = %s.Device Type = %s",
                        row->getDevId().c_str(), row->getPluginName().c_str());
            addUnsyncedDevice(row->getDevId(), device);
        }
        device->init();
    }
}

void TalkDeviceManager::addTalkDevice(const JsonObject* cfg) {
    if (!cfg) return;
    const std::string id = cfg->getBodyString("deviceTalkId");
    if (id.empty()) return;
    const std::string plugin = cfg->getBodyString("plugin_name");
    platform::MutexLock change(changeMutex_);
    DeviceTableDao* table = dao();
    if (!table) return;

    if (TalkDevicePtr known = findDevice(id)) {
        auto row = known->getTableRow().value_or(DeviceTablePo{});
        row.setDevId(id);
        row.setDevIp(cfg->getBodyString("deviceIp"));
        row.setDevType(kTalkType);
        if (plugin == row.getPluginName()) {
            known->setTableRow(row);
            table->updateRecord(&row);
            ZV_LOG_INFO("talk device %s updated", id.c_str());
            return;
        }
        ZV_LOG_INFO("talk device %s changes from \"%s\" to \"%s\"", id.c_str(), row.getPluginName().c_str(),
                    plugin.c_str());
        deleteDevice(id);
    } else if (cameraUses(id)) {
        // The table holds one row per id: a camera's id cannot become a talk device as well.
        ZV_LOG_ERROR("talk device %s not added: a camera has that id", id.c_str());
        return;
    }

    DeviceTablePo row;
    row.setDevId(id);
    row.setDevIp(cfg->getBodyString("deviceIp"));
    row.setDevType(kTalkType);
    row.setPluginName(plugin);
    row.setMacAddr(cfg->getBodyString("devMacAddr"));
    TalkDevicePtr device = makeDevice(row);
    if (!device) {
        ZV_LOG_INFO("talk device %s not added: plugin_name \"%s\" names no kind", id.c_str(), plugin.c_str());
        return;
    }
    addUnsyncedDevice(id, device);
    table->insertRecord(&row);
    ZV_LOG_INFO("talk device %s added (%s)", id.c_str(), plugin.c_str());
    device->init();
}

void TalkDeviceManager::deleteTalkDevice(const JsonObject* cfg) {
    if (!cfg) return;
    std::string id = cfg->getBodyString("deviceTalkId");
    if (id.empty()) id = cfg->getBodyString("deviceId");
    if (id.empty()) return;
    platform::MutexLock change(changeMutex_);
    deleteDevice(id);
}

// Runs under the change lock.
void TalkDeviceManager::deleteDevice(const std::string& id) {
    DeviceTableDao* table = dao();
    TalkDevicePtr device = findDevice(id);
    if (!table || !device) return;
    device->logout();
    auto row = device->getTableRow();
    if (row) table->deleteRecord(&*row);
    // Out of the sink and without its session before it leaves the maps: a plug-in callback or a
    // worker that still holds the device keeps it alive until it is done with it.
    for (const auto& key : sinkKeys(id, row ? row->getPluginName() : std::string()))
        TalkDeviceStream::getInstance().removeTalkDevice(key, device.get());
    VideoTalkLink::deleteVideoTalk(id);
    removeUnsyncedDevice(id);
    removeSyncedDevice(id);
    ZV_LOG_INFO("talk device %s deleted", id.c_str());
}

void TalkDeviceManager::dealSyncResp(const JsonObject* resp) {
    if (!resp) return;
    const std::string id = resp->getBodyString("deviceId");
    if (id.empty() || resp->getBodyInt("resultCode") != 0) return;
    platform::MutexLock change(changeMutex_);
    TalkDevicePtr device = findUnsyncedDevice(id);
    if (!device) return;
    // Into the synced map first, so a lookup (synced, then unsynced) finds it all the time.
    addSyncedDevice(id, device);
    removeUnsyncedDevice(id);
    auto row = device->getTableRow().value_or(DeviceTablePo{});
    row.setUpdateFlag(kSynced);
    device->setTableRow(row);
    if (DeviceTableDao* table = dao()) table->updateRecord(&row);
    ZV_LOG_INFO("talk device %s acknowledged by the signalling server", id.c_str());
}

TalkDeviceMap TalkDeviceManager::getUnsyncedDevices() {
    return unsynced_.copy();
}

TalkDeviceMap TalkDeviceManager::getSyncedDevices() {
    return synced_.copy();
}

TalkDevicePtr TalkDeviceManager::findSyncedDevice(const std::string& id) {
    return synced_.find(id);
}

TalkDevicePtr TalkDeviceManager::findUnsyncedDevice(const std::string& id) {
    return unsynced_.find(id);
}

TalkDevicePtr TalkDeviceManager::findDevice(const std::string& id) {
    if (TalkDevicePtr d = findSyncedDevice(id)) return d;
    return findUnsyncedDevice(id);
}

void TalkDeviceManager::addSyncedDevice(const std::string& id, TalkDevicePtr device) {
    synced_.insert(id, std::move(device));
}

void TalkDeviceManager::addUnsyncedDevice(const std::string& id, TalkDevicePtr device) {
    unsynced_.insert(id, std::move(device));
}

TalkDevicePtr TalkDeviceManager::removeSyncedDevice(const std::string& id) {
    return synced_.take(id);
}

TalkDevicePtr TalkDeviceManager::removeUnsyncedDevice(const std::string& id) {
    return unsynced_.take(id);
}

void TalkDeviceManager::resetForTest() {
    platform::MutexLock change(changeMutex_);
    TalkDeviceMap synced = synced_.takeAll();
    TalkDeviceMap unsynced = unsynced_.takeAll();
    TalkDeviceStream::getInstance().clearForTest();
    dao_.reset();
}

}  // namespace zvmg

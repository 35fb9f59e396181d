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

TalkDeviceManager::Claim::Claim(TalkDeviceManager& m, std::string id) : m_(m), id_(std::move(id)) {
    platform::MutexLock lock(m_.changeMutex_);
    while (m_.claimed_.count(id_)) m_.claimFreed_.wait(lock);
    m_.claimed_.insert(id_);
}

TalkDeviceManager::Claim::~Claim() {
    platform::MutexLock lock(m_.changeMutex_);
    m_.claimed_.erase(id_);
    m_.claimFreed_.notifyAll();
}

std::shared_ptr<DeviceTableDao> TalkDeviceManager::dao() {
    platform::MutexLock lock(changeMutex_);
    if (!dao_) dao_.reset(new (std::nothrow) DeviceTableDao());
    return dao_;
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

bool TalkDeviceManager::cameraUses(DeviceTableDao& table, const std::string& id) {
    for (const auto& row : table.selectByType(kCameraType))
        if (row && row->getDevId() == id) return true;
    return false;
}

void TalkDeviceManager::queryTalkDeviceInDb() {
    std::shared_ptr<DeviceTableDao> table = dao();
    if (!table) return;
    for (const auto& row : table->selectByType(kTalkType)) {
        if (!row) continue;
        Claim claim(*this, row->getDevId());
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
    std::shared_ptr<DeviceTableDao> table = dao();
    if (!table) return;
    Claim claim(*this, id);

    if (TalkDevicePtr known = findDevice(id)) {
        std::string was;
        {
            // Read and written in one step: an acknowledgement meanwhile keeps its mark.
            platform::MutexLock rows(rowMutex_);
            auto row = known->getTableRow().value_or(DeviceTablePo{});
            was = row.getPluginName();
            if (plugin == was) {
                row.setDevId(id);
                row.setDevIp(cfg->getBodyString("deviceIp"));
                row.setDevType(kTalkType);
                known->setTableRow(row);
                table->updateRecord(&row);
            }
        }
        if (plugin == was) {
            ZV_LOG_INFO("talk device %s updated", id.c_str());
            return;
        }
        ZV_LOG_INFO("talk device %s changes from \"%s\" to \"%s\"", id.c_str(), was.c_str(), plugin.c_str());
        deleteDevice(id);
    } else if (cameraUses(*table, id)) {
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
    {
        // Row and map together: an acknowledgement of the device finds its row written.
        platform::MutexLock rows(rowMutex_);
        addUnsyncedDevice(id, device);
        table->insertRecord(&row);
    }
    ZV_LOG_INFO("talk device %s added (%s)", id.c_str(), plugin.c_str());
    device->init();
}

void TalkDeviceManager::deleteTalkDevice(const JsonObject* cfg) {
    if (!cfg) return;
    std::string id = cfg->getBodyString("deviceTalkId");
    if (id.empty()) id = cfg->getBodyString("deviceId");
    if (id.empty()) return;
    Claim claim(*this, id);
    deleteDevice(id);
}

void TalkDeviceManager::deleteDevice(const std::string& id) {
    std::shared_ptr<DeviceTableDao> table = dao();
    // Out of reach first: a request or an acknowledgement from now on does not find it.
    TalkDevicePtr device;
    {
        platform::MutexLock lock(changeMutex_);
        TalkDevicePtr synced = removeSyncedDevice(id);
        TalkDevicePtr unsynced = removeUnsyncedDevice(id);
        device = synced ? synced : unsynced;
    }
    if (!device) return;
    auto row = device->getTableRow();
    // Out of the sink, so what its plug-ins still report reaches nobody; then no talk logs it in again
    // and its sessions are logged out. A worker or callback that still holds it keeps the object alive.
    for (const auto& key : sinkKeys(id, row ? row->getPluginName() : std::string()))
        TalkDeviceStream::getInstance().removeTalkDevice(key, device.get());
    device->retire();
    VideoTalkLink::deleteVideoTalk(id);
    if (row && table) table->deleteRecord(&*row);
    ZV_LOG_INFO("talk device %s deleted", id.c_str());
}

void TalkDeviceManager::dealSyncResp(const JsonObject* resp) {
    if (!resp) return;
    const std::string id = resp->getBodyString("deviceId");
    if (id.empty() || resp->getBodyInt("resultCode") != 0) return;
    // Not claimed: the answer arrives on the cloud receive thread, which must not wait for a
    // configuration operation, only for one row write. The move between the maps is one step against a
    // delete's removal.
    std::shared_ptr<DeviceTableDao> table = dao();
    TalkDevicePtr device;
    std::function<void(const std::string&)> hook;
    {
        platform::MutexLock lock(changeMutex_);
        device = findUnsyncedDevice(id);
        if (!device) return;
        // Into the synced map first, so a lookup (synced, then unsynced) finds it all the time.
        addSyncedDevice(id, device);
        removeUnsyncedDevice(id);
        hook = syncHook_;
    }
    if (hook) hook(id);
    platform::MutexLock rows(rowMutex_);
    // Deleted meanwhile, perhaps added again under the same id: the row is no longer this device's.
    if (findDevice(id) != device) {
        ZV_LOG_INFO("talk device %s acknowledged after its delete; its row is left alone", id.c_str());
        return;
    }
    auto row = device->getTableRow().value_or(DeviceTablePo{});
    row.setUpdateFlag(kSynced);
    device->setTableRow(row);
    if (table) table->updateRecord(&row);
    ZV_LOG_INFO("talk device %s acknowledged by the signalling server", id.c_str());
}

void TalkDeviceManager::setSyncHookForTest(std::function<void(const std::string& id)> hook) {
    platform::MutexLock lock(changeMutex_);
    syncHook_ = std::move(hook);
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
    TalkDeviceMap synced = synced_.takeAll();
    TalkDeviceMap unsynced = unsynced_.takeAll();
    TalkDeviceStream::getInstance().clearForTest();
    platform::MutexLock change(changeMutex_);
    dao_.reset();
    syncHook_ = nullptr;
}

}  // namespace zvmg

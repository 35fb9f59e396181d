#pragma once
// The gateway's talk devices: loaded from the device table at start, created, changed and deleted by
// the configuration commands "videoTalkDeviceConfig" and "deleteDevice", and kept apart by whether the
// cloud signalling server has acknowledged them. Devices are shared: a worker or callback that found
// one keeps it alive while it uses it, also across a concurrent delete.

#include <map>
#include <memory>
#include <string>

#include "core/database/device_table.h"
#include "core/messages/json_object.h"
#include "media/talk/talk_device.h"
#include "platform/sync/mutex.h"

namespace zvmg {

using TalkDevicePtr = std::shared_ptr<TalkDevice>;
using TalkDeviceMap = std::map<std::string, TalkDevicePtr>;

// One map of devices behind its own lock, held for one insert, lookup, erase or copy.
class TalkDeviceRegistry {
  public:
    TalkDevicePtr find(const std::string& id) EXCLUDES(mutex_);
    // Ignored for an empty id or a null device; an existing entry stays.
    void insert(const std::string& id, TalkDevicePtr device) EXCLUDES(mutex_);
    TalkDevicePtr take(const std::string& id) EXCLUDES(mutex_);
    TalkDeviceMap copy() EXCLUDES(mutex_);
    TalkDeviceMap takeAll() EXCLUDES(mutex_);

  private:
    platform::Mutex mutex_;
    TalkDeviceMap map_ GUARDED_BY(mutex_);
};

class TalkDeviceManager {
  public:
    static TalkDeviceManager& getInstance();
    virtual ~TalkDeviceManager() = default;

    // Start: every "VOIP" row of a known kind becomes a device, initialised but not logged in.
    void queryTalkDeviceInDb();
    // "videoTalkDeviceConfig" (body "deviceTalkId", "plugin_name", "deviceIp", "devMacAddr"). The
    // message stays the caller's.
    void addTalkDevice(const JsonObject* cfg);
    // "deleteDevice" (body "deviceTalkId", else "deviceId"); an id that is no talk device is left alone.
    void deleteTalkDevice(const JsonObject* cfg);
    // The cloud server's "registerDevice" answer (body "deviceId", "resultCode" 0): the device becomes
    // synced and its row "updated".
    void dealSyncResp(const JsonObject* resp);

    TalkDeviceMap getUnsyncedDevices();
    TalkDeviceMap getSyncedDevices();
    // Null for an empty or unknown id.
    TalkDevicePtr findSyncedDevice(const std::string& id);
    TalkDevicePtr findUnsyncedDevice(const std::string& id);
    // Synced first, then unsynced: how the media side looks a device up.
    TalkDevicePtr findDevice(const std::string& id);

    // Ignored for an empty id or a null device; an existing entry stays.
    void addSyncedDevice(const std::string& id, TalkDevicePtr device);
    void addUnsyncedDevice(const std::string& id, TalkDevicePtr device);
    // The device taken out, or null.
    TalkDevicePtr removeSyncedDevice(const std::string& id);
    TalkDevicePtr removeUnsyncedDevice(const std::string& id);

    // The keys a device of this kind and id is registered under in the sink.
    static std::vector<std::string> sinkKeys(const std::string& talkId, const std::string& pluginName);

    // Tests: every device out of the maps and the sink (not logged out), the table access dropped.
    void resetForTest();

  private:
    TalkDeviceManager();

    DeviceTableDao* dao() REQUIRES(changeMutex_);
    // A device of the row's kind, registered in the sink, with its id and row; null for no kind.
    TalkDevicePtr makeDevice(const DeviceTablePo& row);
    void deleteDevice(const std::string& id) REQUIRES(changeMutex_);
    bool cameraUses(const std::string& id) REQUIRES(changeMutex_);

    TalkDeviceRegistry synced_;
    TalkDeviceRegistry unsynced_;
    // Serialises the configuration operations (start, configure, delete, acknowledge) so two of them
    // never work on the same device at once. Taken only by those entry points, never on a callback or
    // media path, so a plug-in calling back from inside init or logout cannot run into it.
    platform::Mutex changeMutex_;
    std::unique_ptr<DeviceTableDao> dao_ GUARDED_BY(changeMutex_);
};

}  // namespace zvmg

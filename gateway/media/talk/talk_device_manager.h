#pragma once
// The gateway's talk devices: loaded from the device table at start, created, changed and deleted by
// the configuration commands "videoTalkDeviceConfig" and "deleteDevice", and kept apart by whether the
// cloud signalling server has acknowledged them. Devices are shared: a worker or callback that found
// one keeps it alive while it uses it, also across a concurrent delete.

#include <functional>
#include <map>
#include <memory>
#include <set>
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
    // Tests: runs in dealSyncResp after the device moved to the synced map, before its row is written.
    void setSyncHookForTest(std::function<void(const std::string& id)> hook) EXCLUDES(changeMutex_);

  private:
    TalkDeviceManager();

    // Holds one id for one configuration operation: a second operation on the same id waits until the
    // first is done; operations on other ids and the acknowledgement run meanwhile.
    class Claim {
      public:
        Claim(TalkDeviceManager& m, std::string id);
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

      private:
        TalkDeviceManager& m_;
        std::string id_;
    };

    // The table access; made on first use, never replaced while a manager operation runs.
    std::shared_ptr<DeviceTableDao> dao() EXCLUDES(changeMutex_);
    // A device of the row's kind, registered in the sink, with its id and row; null for no kind.
    TalkDevicePtr makeDevice(const DeviceTablePo& row);
    // With the id claimed.
    void deleteDevice(const std::string& id);
    bool cameraUses(DeviceTableDao& table, const std::string& id);

    TalkDeviceRegistry synced_;
    TalkDeviceRegistry unsynced_;
    // Held only for short bookkeeping, never across a plug-in call, database work or a teardown: the
    // claimed ids (configuration operations on one id run one after the other) and the table access.
    platform::Mutex changeMutex_;
    platform::CondVar claimFreed_;
    std::set<std::string> claimed_ GUARDED_BY(changeMutex_);
    std::shared_ptr<DeviceTableDao> dao_ GUARDED_BY(changeMutex_);
    std::function<void(const std::string&)> syncHook_ GUARDED_BY(changeMutex_);
    // Held across one write of a device's row (object and table) and the look that the device is still
    // the one configured under its id, so an acknowledgement never writes the row of a device deleted
    // meanwhile over that of its successor; never across a plug-in call or a teardown, never with
    // changeMutex_.
    platform::Mutex rowMutex_;
};

}  // namespace zvmg

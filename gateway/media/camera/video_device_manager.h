#pragma once
// The gateway's cameras: loaded from the device table at start, added, changed and removed by
// configuration commands, and kept apart by whether the cloud signalling server has acknowledged them.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/database/device_table.h"
#include "core/messages/json_object.h"
#include "platform/sync/mutex.h"

namespace zvmg {

// A camera record is shared as an immutable snapshot: a change puts a new record into the map, so a
// holder never sees a record half rewritten, and a record lives as long as somebody holds it.
using CameraRecord = std::shared_ptr<const DeviceTablePo>;
using CameraMap = std::map<std::string, CameraRecord>;

inline constexpr const char* kCameraDevType = "IPC";
inline constexpr const char* kTalkDevType = "VOIP";
inline constexpr const char* kUpdatedFlag = "updated";

// What the camera manager asks of live view; gateway/main.cpp sets it. streamType 0 main, 1 sub.
struct CameraLiveViewControl {
    // The stream's address or login changed: open the camera object of the camera's live-view monitor
    // of that stream again with the new record, where there is one; the monitor and its sessions stay.
    // Must not run into the monitor's worker while it uses the camera object (hand it to that worker).
    std::function<void(const std::string& cameraId, int streamType)> reopenMonitorDevice;
    // Delete the camera's live-view monitor of that stream (its camera object and recorder go with it).
    std::function<void(const std::string& cameraId, int streamType)> deleteMonitor;
};

// One camera map with its own lock; every operation is one step under it.
class LockedCameraMap {
  public:
    // Null for an empty or unknown id.
    CameraRecord find(const std::string& id) const EXCLUDES(mutex_);
    // Ignores an empty id, a null record and an id present.
    void insert(const std::string& id, CameraRecord record) EXCLUDES(mutex_);
    // The record taken out, or null.
    CameraRecord take(const std::string& id) EXCLUDES(mutex_);
    // Replaces the record of a present id; false when absent.
    bool replace(const std::string& id, CameraRecord record) EXCLUDES(mutex_);
    CameraMap copy() const EXCLUDES(mutex_);
    void clear() EXCLUDES(mutex_);

  private:
    mutable platform::Mutex mutex_;
    CameraMap map_ GUARDED_BY(mutex_);
};

class VideoDeviceManager {
  public:
    static VideoDeviceManager& getInstance();

    // Start: every "IPC" row into the synced ("updated") or the unsynced map.
    void queryDeviceInDb();
    // "cameraConfig" / "rtspConfig": a new camera, or new values for a known one. The message stays the
    // caller's.
    void addDevice(const JsonObject* msg);
    // The cloud's answer to "registerDevice": with result code 0 an unsynced camera becomes synced.
    void dealSyncResp(const JsonObject* msg);
    // "deleteDevice": row, live-view monitors and record go.
    void deleteDevice(const JsonObject* msg);

    // Null for an empty or unknown id.
    CameraRecord findSyncedDevice(const std::string& id);
    CameraRecord findUnsyncedDevice(const std::string& id);
    CameraMap getSyncedDevices();
    CameraMap getUnsyncedDevices();

    // Map helpers, each under its map's lock. Adding ignores an empty id, a null record and an id present.
    void addSyncedDevice(const std::string& id, CameraRecord record);
    void addUnsyncedDevice(const std::string& id, CameraRecord record);
    // The record taken out, or null.
    CameraRecord removeSyncedDevice(const std::string& id);
    CameraRecord removeUnsyncedDevice(const std::string& id);
    void clearSyncedDevices();
    void clearUnsyncedDevices();

    void setLiveViewControl(CameraLiveViewControl control);

    // Tests: back to the state after construction.
    void resetForTest();

  private:
    VideoDeviceManager();

    DeviceTableDao* dao() REQUIRES(changeMutex_);
    // Replaces the record of a known id in whichever map holds it; false when neither does.
    bool replaceDevice(const std::string& id, CameraRecord record);
    bool talkDeviceUses(const std::string& id) REQUIRES(changeMutex_);
    // Runs one live-view operation for the camera's main, then its sub stream (those asked for);
    // without the locks.
    void callLiveView(std::function<void(const std::string&, int)> CameraLiveViewControl::*operation,
                      const std::string& id, bool main = true, bool sub = true);

    LockedCameraMap synced_;
    LockedCameraMap unsynced_;
    // Serialises the operations that change cameras (read, write the row, replace), so two of them
    // never build on the same old record. Taken before a map's lock; never held while live view runs.
    platform::Mutex changeMutex_ ACQUIRED_BEFORE(controlMutex_);
    std::unique_ptr<DeviceTableDao> dao_ GUARDED_BY(changeMutex_);
    platform::Mutex controlMutex_;
    CameraLiveViewControl control_ GUARDED_BY(controlMutex_);
};

}  // namespace zvmg

#pragma once
// One talk device (a tb_device row of type "VOIP") and the plug-in objects it is reached through.
// Its kinds (talk_device_kinds.h) load the plug-ins and log in; this class holds the talk operations
// the video-talk side uses and turns plug-in events into messages for the video-talk manager.
//
// Every plug-in is addressed with its own render id: RelayTalk sessions of "WIN_SDK" devices use the
// plain talk id, every other session the talk id followed by "_proxy". No lock of the device is held
// while a plug-in runs, since plug-ins call back into the gateway from inside their operations.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "core/database/device_table.h"
#include "platform/sync/mutex.h"
#include "talk/talk_render.h"

namespace zvmg {

inline constexpr const char* kZvorLinuxSdk = "ZVOR_LINUX_SDK";
inline constexpr const char* kPeerTechSdk = "PEER_TECH_SDK";
inline constexpr const char* kWinSdk = "WIN_SDK";
inline constexpr const char* kProxySuffix = "_proxy";

class TalkDevice {
  public:
    TalkDevice() = default;
    virtual ~TalkDevice() = default;
    TalkDevice(const TalkDevice&) = delete;
    TalkDevice& operator=(const TalkDevice&) = delete;

    // Loads the kind's plug-ins and hands them the sink. 0; -1 not loaded; -2 no export; -3 null object.
    virtual int init() = 0;
    // Logs the device in through its plug-ins (at every requested talk).
    virtual int login() = 0;

    void setTalkId(std::string id);
    std::string getTalkId() const;
    void setTableRow(const DeviceTablePo& row);
    // A copy of the row; none before setTableRow.
    std::optional<DeviceTablePo> getTableRow() const;
    // The row's plugin_name; "" without a row.
    std::string getPluginName() const;
    // The render id of the current talk; empty while none runs.
    std::string getRenderId() const;
    static std::string makeUuidString();

    // The id each plug-in knows this device's session by (empty without a row or dev_id).
    std::string peerRenderId() const;
    std::string intercomRenderId() const;

    // -1 no plug-in; -2 no row; -4 empty dev_id; else 0.
    int logout();
    // The device is being deleted: from now on no talk logs it in, and its sessions are logged out.
    void retire();
    bool retired() const { return retired_.load(); }
    // Logs in and calls remoteId. -1 no plug-in, null remoteId or failed login; -2 no row; -4 empty
    // dev_id; -7 the device is deleted (a call placed meanwhile is ended again); otherwise the plug-in's
    // own result (0: the call is placed).
    int reqTalk(const char* remoteId);
    // Ends the current talk and logs out. -1 no plug-in; -2 no row; -4 no talk; else 0.
    int stopTalk();
    // The answer to a talk the device started; sdkType selects the plug-in. -1 no plug-in or a null id.
    int acceptTalk(const char* renderId, const char* remoteId, const std::string& sdkType);
    int refuseTalk(const char* renderId, const char* remoteId, const std::string& sdkType);
    // Media toward the device. -1 no data; -2 no plug-in; -4 no talk; else 0.
    int sendAudioData(const char* data, int len, const std::string& sdkType);
    int sendVideoData(const char* data, int len, const std::string& sdkType);
    // -1 no plug-in; else 0.
    int setTalkCallBack(ITalkCallBack* sink);

    // Plug-in events, from the sink (on plug-in threads). A null deviceId is taken only for "Login" and
    // "Logout", which a plug-in reports for its own session.
    // A refusal, hang-up or cancel ends the talk of the device it names ("videoTalkDevEnd").
    void recDeviceStatus(const char* localId, const char* deviceId, long status, const char* msg);
    void recNotifyMsg(const char* renderId, const char* remoteId, long value, const char* msg);

    // Pause after a successful login of the "PEER_TECH_SDK" and "ZVOR_LINUX_SDK" kinds (tests shorten it).
    static void setLoginPause(std::chrono::milliseconds pause);
    static std::chrono::milliseconds loginPause();

  protected:
    ITalkRender* peer() const { return peer_.load(std::memory_order_acquire); }
    ITalkRender* intercom() const { return intercom_.load(std::memory_order_acquire); }
    void setPeer(ITalkRender* r) { peer_.store(r, std::memory_order_release); }
    void setIntercom(ITalkRender* r) { intercom_.store(r, std::memory_order_release); }
    // The row's dev_id; empty without a row.
    std::string devId() const;

  private:
    // The plug-in sdkType names (none for "WIN_SDK" and unknown names).
    ITalkRender* selectPlugin(const std::string& sdkType) const;
    void setRenderId(std::string id);

    mutable platform::Mutex mutex_;
    std::string talkId_ GUARDED_BY(mutex_);
    std::string renderId_ GUARDED_BY(mutex_);
    std::optional<DeviceTablePo> row_ GUARDED_BY(mutex_);
    std::atomic<bool> retired_{false};
    // Set once by init; the objects belong to their plug-ins and are never deleted here.
    std::atomic<ITalkRender*> peer_{nullptr};
    std::atomic<ITalkRender*> intercom_{nullptr};
};

}  // namespace zvmg

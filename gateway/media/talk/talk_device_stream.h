#pragma once
// The gateway's one sink for talk plug-ins: media goes to the video talk session registered under the
// talk id it comes from, events and notifications to the talk device registered under the render id
// they name, log lines to the gateway's log. Registrations are shared, so a callback that found a
// session or device keeps it alive until it returns; no lock is held while one is called.

#include <map>
#include <memory>
#include <string>

#include "media/talk/talk_device.h"
#include "platform/sync/mutex.h"
#include "talk/talk_render.h"

namespace zvmg {

// What a video talk session takes from its talk device.
class ITalkDeviceMedia {
  public:
    virtual ~ITalkDeviceMedia() = default;
    // One media unit of a type of talk_render.h; data may be null and len 0.
    virtual void onDeviceMedia(const char* data, long len, long type) = 0;
};

class TalkDeviceStream final : public ITalkCallBack {
  public:
    // Made on first use, never destroyed (plug-ins keep its address for the life of the process).
    static TalkDeviceStream& getInstance();

    // Ignored for an empty id or a null session; replaces a session registered under the id.
    void addVideoTalk(const std::string& talkId, std::shared_ptr<ITalkDeviceMedia> session);
    std::shared_ptr<ITalkDeviceMedia> findVideoTalk(const std::string& talkId);
    // Removes the registration; with `only` set, only when it is that session.
    void removeVideoTalk(const std::string& talkId, const ITalkDeviceMedia* only = nullptr);

    // Ignored for an empty id or a null device; an existing registration stays.
    void addTalkDevice(const std::string& renderId, std::shared_ptr<TalkDevice> device);
    std::shared_ptr<TalkDevice> findTalkDevice(const std::string& renderId);
    // Removes the registration; with `only` set, only when it is that device.
    void removeTalkDevice(const std::string& renderId, const TalkDevice* only = nullptr);

    long OnDataCallback(const char* localId, const char* data, long len, const char* remoteId,
                        long type) override;
    long OnMsgCallback(const char* localId, const char* deviceId, long status, const char* msg,
                       const char* extra) override;
    long OnNotifyCallback(const char* renderId, const char* remoteId, long value, const char* msg) override;
    long OnLogOut(const char* text) override;

    // Tests: no registration left.
    void clearForTest();

  private:
    TalkDeviceStream() = default;
    ~TalkDeviceStream() = default;

    platform::Mutex sessionMutex_;
    std::map<std::string, std::shared_ptr<ITalkDeviceMedia>> sessions_ GUARDED_BY(sessionMutex_);
    platform::Mutex deviceMutex_;
    std::map<std::string, std::shared_ptr<TalkDevice>> devices_ GUARDED_BY(deviceMutex_);
};

}  // namespace zvmg

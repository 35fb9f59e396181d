#pragma once
// RelayTalk's one ITalkRender object: 1024 talk slots, each a render object over one live-media
// object, and the map from logged-in render id to slot. Slots are handed out round robin.
//
// Settings: RelayTalk.ini in the plug-in's folder, read at every login. [relay] password: the relay
// password of every render id; [accounts] <render id>=<password>: one render id's own. Never logged.

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "render_obj.h"
#include "talk/talk_render.h"

namespace relaytalk {

class VideoSpeakManager final : public ITalkRender {
  public:
    // Made on first use and never destroyed: library threads may still call into it at exit.
    static VideoSpeakManager& getInstance();

    int init() override;
    int setCallBack(ITalkCallBack* sink) override;
    int login(const char* renderId, const char* serverAddr) override;
    int logout(const char* renderId) override;
    int reqTalk(const char* renderId, const char* remoteId, const char* tag) override;
    int stopTalk(const char* renderId) override;
    int acceptTalk(const char* renderId, const char* remoteId, const char* tag) override;
    int refuseTalk(const char* renderId, const char* remoteId, const char* tag) override;
    int sendAudio(const char* renderId, int channel, const char* data, int len) override;
    int sendVideo(const char* renderId, int channel, const char* data, int len) override;
    int reserved(const char* a, const char* b, int c, int d) override;
    // Never called; keeps the object's table as the plug-in contract describes it.
    virtual ~VideoSpeakManager() = default;

    // A free slot for `renderId` (its index), or kSlots when every slot is taken.
    int GetDevNo(const std::string& renderId) REQUIRES(g_slotMutex);

    ITalkCallBack* sink() const { return sink_.load(std::memory_order_acquire); }
    // The relay password of `renderId` from the settings file; empty when none is set.
    std::string relayPassword(const std::string& renderId) const EXCLUDES(settingsMutex_);
    // The settings file (by default RelayTalk.ini beside the plug-in).
    void setSettingsFile(const std::string& path) EXCLUDES(settingsMutex_);
    // The render object of slot `index`; null before init or out of range.
    RenderObj* slot(int index) const;
    int cursor() const EXCLUDES(g_slotMutex);

  private:
    VideoSpeakManager() = default;
    // The render object of a logged-in id, or null.
    RenderObj* find(const char* renderId) EXCLUDES(g_slotMutex);
    // -1 before init, for a null id, when `argsOk` is false or the id is not logged in; else call(render
    // object), run without the lock.
    template <class F>
    int withRender(const char* renderId, bool argsOk, F call);

    std::once_flag initOnce_;
    std::atomic<bool> initialised_{false};
    std::atomic<ITalkCallBack*> sink_{nullptr};
    // Written once by init before initialised_ is set and the device tables are registered.
    std::array<RenderObj*, kSlots> slots_{};
    int cursor_ GUARDED_BY(g_slotMutex) = 0;
    std::map<std::string, RenderObj*> loggedIn_ GUARDED_BY(g_slotMutex);
    mutable platform::Mutex settingsMutex_;
    std::string settingsFile_ GUARDED_BY(settingsMutex_);
};

}  // namespace relaytalk

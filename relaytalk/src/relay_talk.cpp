// The exports of RelayTalk/libRelayTalk.so.

#include "talk/talk_render.h"
#include "video_speak_manager.h"

// The process-wide manager, the same object at every call, never deleted.
TALK_PLUGIN_EXPORT ITalkRender* CreateRelayTalk() {
    try {
        return &relaytalk::VideoSpeakManager::getInstance();
    } catch (...) {
        return nullptr;
    }
}

TALK_PLUGIN_EXPORT void DelRelayTalk() {}

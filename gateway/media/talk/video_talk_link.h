#pragma once
// What the talk devices ask of the video-talk manager. The manager is built on top of the talk
// devices, so gateway/main.cpp sets these functions; until it does, what the devices hand over is
// logged and dropped.

#include <functional>
#include <memory>
#include <string>

#include "core/messages/json_object.h"

namespace zvmg {

struct VideoTalkControl {
    // Takes a message for the manager's workers ("reqVideoTalk" of a calling device,
    // "videoTalkDevBusy"); the manager owns it from here.
    std::function<void(std::unique_ptr<JsonObject> msg)> postMsg;
    // Sends a device's notification to the clients of its talk; the message stays the caller's.
    std::function<void(const JsonObject& msg, const std::string& deviceIp)> forwardToClient;
    // Ends and forgets the video talk of a talk device that is being deleted.
    std::function<void(const std::string& talkId)> deleteVideoTalk;
};

// The process's link to the video-talk manager.
class VideoTalkLink {
  public:
    static void set(VideoTalkControl control);
    static void postMsg(std::unique_ptr<JsonObject> msg);
    static void forwardToClient(const JsonObject& msg, const std::string& deviceIp);
    static void deleteVideoTalk(const std::string& talkId);
};

}  // namespace zvmg

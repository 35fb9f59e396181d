/*
 * Holds the process's one set of video-talk manager functions behind a mutex and forwards each
 * call to the current one. Each forwarding method copies the function it needs under the lock and
 * calls the copy after releasing it. A concurrent set() therefore neither waits on that call nor
 * changes it, and a call already under way uses the function it copied.
 */
#include "media/talk/video_talk_link.h"

#include <utility>

#include "platform/log.h"
#include "platform/sync/mutex.h"

namespace zvmg {
namespace {

struct Link {
    platform::Mutex mutex;
    VideoTalkControl control GUARDED_BY(mutex);
};

// Never destroyed: plug-in threads may hand over events while the process exits.
Link& link() {
    static Link* l = new Link;
    return *l;
}

// A copy of one function, so it runs without the lock.
template <class F>
F current(F VideoTalkControl::*member) {
    Link& l = link();
    platform::MutexLock lock(l.mutex);
    return l.control.*member;
}

}  // namespace

void VideoTalkLink::set(VideoTalkControl control) {
    Link& l = link();
    platform::MutexLock lock(l.mutex);
    l.control = std::move(control);
}

void VideoTalkLink::postMsg(std::unique_ptr<JsonObject> msg) {
    if (!msg) return;
    auto post = current(&VideoTalkControl::postMsg);
    // With no postMsg set, the message is dropped: it is destroyed when msg goes out of scope.
    if (!post) {
        ZV_LOG_INFO("no video talk manager: \"%s\" from %s dropped", msg->getHeadString("cmd").c_str(),
                    msg->getBodyString("audioDeviceId").c_str());
        return;
    }
    post(std::move(msg));
}

void VideoTalkLink::forwardToClient(const JsonObject& msg, const std::string& deviceIp) {
    auto forward = current(&VideoTalkControl::forwardToClient);
    if (!forward) {
        ZV_LOG_INFO("no video talk manager: notification \"%s\" for %s dropped",
                    msg.getBodyString("businessType").c_str(), deviceIp.c_str());
        return;
    }
    forward(msg, deviceIp);
}

void VideoTalkLink::deleteVideoTalk(const std::string& talkId) {
    // With no deleteVideoTalk set, nothing happens and, unlike the other two, nothing is logged.
    if (auto del = current(&VideoTalkControl::deleteVideoTalk)) del(talkId);
}

}  // namespace zvmg

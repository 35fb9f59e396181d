/*
 * Routes what talk plug-ins report through one process-wide sink. Two maps, each behind its own
 * mutex, hold video talk sessions by talk id and talk devices by render id. Each plug-in callback
 * looks an entry up under the lock, then calls it with the lock released, holding a shared_ptr
 * copy so a concurrent remove cannot destroy it mid-call. Removals move the entry out and let it
 * go after the lock is released, and every plug-in text passes through loggable before it reaches
 * the log.
 */
#include "media/talk/talk_device_stream.h"

#include <cstring>
#include <utility>

#include "platform/log.h"

namespace zvmg {
namespace {

// A plug-in's text as a log argument: "(null)" for none, control characters written as \xNN so a text
// cannot forge or split log lines, cut to what one log line holds.
std::string loggable(const char* text) {
    if (!text) return "(null)";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    const std::size_t limit = platform::log::kMessageCapacity;
    // Stops once the output has reached the log capacity, dropping the rest of the text; a
    // character already started is written whole, so an escape may end up to three bytes past it.
    for (const char* p = text; *p && out.size() < limit; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            // Example: a newline, 0x0a, gives "\x" then kHex[0] and kHex[10], that is "\x0a".
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

TalkDeviceStream& TalkDeviceStream::getInstance() {
    static TalkDeviceStream* instance = new TalkDeviceStream;
    return *instance;
}

void TalkDeviceStream::addVideoTalk(const std::string& talkId, std::shared_ptr<ITalkDeviceMedia> session) {
    if (talkId.empty() || !session) return;
    platform::MutexLock lock(sessionMutex_);
    // Unlike addTalkDevice, operator[] overwrites: the map's reference to the replaced session is
    // dropped here while sessionMutex_ is held.
    sessions_[talkId] = std::move(session);
}

std::shared_ptr<ITalkDeviceMedia> TalkDeviceStream::findVideoTalk(const std::string& talkId) {
    if (talkId.empty()) return nullptr;
    platform::MutexLock lock(sessionMutex_);
    auto it = sessions_.find(talkId);
    return it == sessions_.end() ? nullptr : it->second;
}

void TalkDeviceStream::removeVideoTalk(const std::string& talkId, const ITalkDeviceMedia* only) {
    if (talkId.empty()) return;
    // Declared before the lock, so it is destroyed after the lock is released: a session whose
    // last owner was the map goes down without sessionMutex_ held.
    std::shared_ptr<ITalkDeviceMedia> gone;
    platform::MutexLock lock(sessionMutex_);
    auto it = sessions_.find(talkId);
    if (it == sessions_.end() || (only && it->second.get() != only)) return;
    gone = std::move(it->second);
    sessions_.erase(it);
}

void TalkDeviceStream::addTalkDevice(const std::string& renderId, std::shared_ptr<TalkDevice> device) {
    if (renderId.empty() || !device) return;
    platform::MutexLock lock(deviceMutex_);
    devices_.emplace(renderId, std::move(device));
}

std::shared_ptr<TalkDevice> TalkDeviceStream::findTalkDevice(const std::string& renderId) {
    if (renderId.empty()) return nullptr;
    platform::MutexLock lock(deviceMutex_);
    auto it = devices_.find(renderId);
    return it == devices_.end() ? nullptr : it->second;
}

void TalkDeviceStream::removeTalkDevice(const std::string& renderId, const TalkDevice* only) {
    if (renderId.empty()) return;
    std::shared_ptr<TalkDevice> gone;
    {
        platform::MutexLock lock(deviceMutex_);
        auto it = devices_.find(renderId);
        // The `only` check keeps a caller from removing a different device that now holds the same
        // render id.
        if (it == devices_.end() || (only && it->second.get() != only)) return;
        gone = std::move(it->second);
        devices_.erase(it);
    }
    // `gone` may be the last owner: the device goes outside the lock.
}

long TalkDeviceStream::OnDataCallback(const char*, const char* data, long len, const char* remoteId,
                                      long type) {
    // Media is routed by the remote id, and localId is not used. A missing session still returns
    // 0; only a null remoteId gives -1.
    if (!remoteId) return -1;
    if (auto session = findVideoTalk(remoteId)) session->onDeviceMedia(data, len, type);
    return 0;
}

long TalkDeviceStream::OnMsgCallback(const char* localId, const char* deviceId, long status, const char* msg,
                                     const char*) {
    // Logged before the null checks, since loggable writes a missing text as "(null)".
    ZV_LOG_INFO("Rec Talk Msg. LocalId = %s, DeviceId = %s, Msg = %s", loggable(localId).c_str(),
                loggable(deviceId).c_str(), loggable(msg).c_str());
    if (!localId || !msg) return -1;
    // A plug-in reports its own login and logout without a device id.
    const bool ownReport = std::strcmp(msg, "Login") == 0 || std::strcmp(msg, "Logout") == 0;
    if (!deviceId && !ownReport) return -1;
    // localId is taken as the render id, one of the keys the device was registered under in the
    // sink.
    if (auto device = findTalkDevice(localId)) device->recDeviceStatus(localId, deviceId, status, msg);
    return 0;
}

long TalkDeviceStream::OnNotifyCallback(const char* renderId, const char* remoteId, long value,
                                        const char* msg) {
    ZV_LOG_INFO("Rec Notify Msg From Device. pRenderId = %s, pRemoteId = %s, pMsg = %s",
                loggable(renderId).c_str(), loggable(remoteId).c_str(), loggable(msg).c_str());
    if (!renderId || !remoteId || !msg) return -1;
    if (auto device = findTalkDevice(renderId)) device->recNotifyMsg(renderId, remoteId, value, msg);
    return 0;
}

long TalkDeviceStream::OnLogOut(const char* text) {
    if (!text) return -1;
    ZV_LOG_INFO("talk log : %s", loggable(text).c_str());
    return 0;
}

void TalkDeviceStream::clearForTest() {
    // Both maps are swapped out under their own locks and destroyed at return, after both locks
    // are released, so no registration is torn down with a lock held.
    std::map<std::string, std::shared_ptr<ITalkDeviceMedia>> sessions;
    std::map<std::string, std::shared_ptr<TalkDevice>> devices;
    {
        platform::MutexLock lock(sessionMutex_);
        sessions.swap(sessions_);
    }
    platform::MutexLock lock(deviceMutex_);
    devices.swap(devices_);
}

}  // namespace zvmg

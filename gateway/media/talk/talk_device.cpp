/*
 * Implements the talk operations shared by every talk device kind. It keeps the talk id, a copy of
 * the tb_device row and the render id of the current talk under one mutex, and reads the two
 * plug-in pointers atomically, so no lock is held while a plug-in runs. A talk request picks the
 * render id, logs in through the kind's login and then calls through one plug-in. stopTalk ends
 * the session on every loaded plug-in, logs out and clears the render id. Events from the plug-ins
 * are filtered by the talk id and become video-talk messages, either posted to VideoTalkLink or
 * forwarded to the device's client.
 */
#include "media/talk/talk_device.h"

#include <memory>
#include <utility>

#include "media/talk/video_talk_link.h"
#include "platform/log.h"
#include "platform/text.h"

namespace zvmg {
namespace {

// Shared by every talk device and read through loginPause at each non-strict login; it is atomic
// so the pause can be changed while workers log in.
std::atomic<long long> g_loginPauseMs{500};

}  // namespace

void TalkDevice::setLoginPause(std::chrono::milliseconds pause) {
    g_loginPauseMs.store(pause.count());
}

std::chrono::milliseconds TalkDevice::loginPause() {
    return std::chrono::milliseconds(g_loginPauseMs.load());
}

void TalkDevice::setTalkId(std::string id) {
    platform::MutexLock lock(mutex_);
    talkId_ = std::move(id);
}

std::string TalkDevice::getTalkId() const {
    platform::MutexLock lock(mutex_);
    return talkId_;
}

void TalkDevice::setTableRow(const DeviceTablePo& row) {
    platform::MutexLock lock(mutex_);
    // Copies the row, and a later call replaces the earlier copy, so render ids built from dev_id
    // follow the newest row.
    row_.emplace(row);
}

std::optional<DeviceTablePo> TalkDevice::getTableRow() const {
    platform::MutexLock lock(mutex_);
    return row_;
}

std::string TalkDevice::getPluginName() const {
    platform::MutexLock lock(mutex_);
    return row_ ? row_->getPluginName() : std::string();
}

std::string TalkDevice::getRenderId() const {
    platform::MutexLock lock(mutex_);
    return renderId_;
}

void TalkDevice::setRenderId(std::string id) {
    platform::MutexLock lock(mutex_);
    renderId_ = std::move(id);
}

std::string TalkDevice::devId() const {
    platform::MutexLock lock(mutex_);
    return row_ ? row_->getDevId() : std::string();
}

std::string TalkDevice::makeUuidString() {
    return platform::newUuid();
}

std::string TalkDevice::peerRenderId() const {
    platform::MutexLock lock(mutex_);
    if (!row_ || row_->getDevId().empty()) return {};
    // Example: dev_id "D7" gives "D7" for a "WIN_SDK" row and "D7_proxy" for any other plugin
    // name.
    return row_->getPluginName() == kWinSdk ? row_->getDevId() : row_->getDevId() + kProxySuffix;
}

std::string TalkDevice::intercomRenderId() const {
    platform::MutexLock lock(mutex_);
    if (!row_ || row_->getDevId().empty()) return {};
    // The intercom session carries the suffix for every kind, so on a "WIN_SDK" device the two
    // plug-ins log in as "D7" and "D7_proxy".
    return row_->getDevId() + kProxySuffix;
}

// Only the two kind names match. "WIN_SDK" or any other name yields null, and callers then skip
// the plug-in call but still return 0.
ITalkRender* TalkDevice::selectPlugin(const std::string& sdkType) const {
    if (sdkType == kZvorLinuxSdk) return intercom();
    if (sdkType == kPeerTechSdk) return peer();
    return nullptr;
}

int TalkDevice::logout() {
    ITalkRender* p = peer();
    ITalkRender* i = intercom();
    // The checks run in this order, so a device with no plug-in reports -1 even without a row. The
    // plug-ins' own logout results are not looked at.
    if (!p && !i) return -1;
    if (!getTableRow()) return -2;
    if (devId().empty()) return -4;
    if (p) p->logout(peerRenderId().c_str());
    if (i) i->logout(intercomRenderId().c_str());
    return 0;
}

void TalkDevice::retire() {
    // The flag is set before the logout, so a reqTalk whose login overlaps this one sees the flag
    // after its call and ends that session itself.
    retired_.store(true);
    logout();
}

int TalkDevice::reqTalk(const char* remoteId) {
    ITalkRender* p = peer();
    ITalkRender* i = intercom();
    if ((!p && !i) || !remoteId) return -1;
    if (!getTableRow()) return -2;
    if (devId().empty()) return -4;
    if (retired()) return -7;
    // A device with both plug-ins talks through the peer one. The render id is stored before login
    // so that a stopTalk arriving meanwhile can name the session.
    const std::string renderId = p ? peerRenderId() : intercomRenderId();
    setRenderId(renderId);
    // Any non-zero result of the kind's login becomes -1 here.
    if (login() != 0) return -1;
    int r = 0;
    // Only one plug-in places the call, the same one whose render id was chosen above.
    if (p) {
        r = p->reqTalk(renderId.c_str(), remoteId, TALK_TAG_ZVOR);
        if (r == 0)
            ZV_LOG_INFO("Peer Tech ReqTalk Success. RenderId = %s, RemoteId = %s", renderId.c_str(),
                        remoteId);
        else
            ZV_LOG_INFO("Peer Tech ReqTalk Failed. RenderId = %s, RemoteId = %s", renderId.c_str(), remoteId);
    } else {
        r = i->reqTalk(renderId.c_str(), remoteId, TALK_TAG_ZVOR);
        if (r == 0)
            ZV_LOG_INFO("Zvor ReqTalk Success. RenderId = %s, RemoteId = %s", renderId.c_str(), remoteId);
        else
            ZV_LOG_INFO("Zvor ReqTalk Failed. RenderId = %s, Ret = %d", renderId.c_str(), r);
    }
    // Deleted while logging in: the delete's logout may have come before this login, so the call and
    // the session it logged in are ended here.
    if (retired()) {
        ZV_LOG_INFO("talk device %s deleted during its talk request: the call is ended", renderId.c_str());
        // stopTalk ends the call on every plug-in under the stored render id and logs out; -7 then
        // replaces the plug-in's result.
        stopTalk();
        return -7;
    }
    return r;
}

int TalkDevice::stopTalk() {
    ITalkRender* p = peer();
    ITalkRender* i = intercom();
    if (!p && !i) return -1;
    if (!getTableRow()) return -2;
    const std::string renderId = getRenderId();
    // The render id is cleared at the end of every stopTalk, so a second stopTalk with a row
    // present returns -4.
    if (renderId.empty()) return -4;
    // The session of the current talk: for a call the device made, the render id it called.
    if (p) {
        int r = p->stopTalk(renderId.c_str());
        ZV_LOG_INFO("Peer Tech StopTalk %s. RenderId = %s", r == 0 ? "Success" : "Failed", renderId.c_str());
    }
    if (i) {
        // Both plug-ins are told, since the render id alone does not record which one carried the
        // talk; their results are only logged.
        int r = i->stopTalk(renderId.c_str());
        ZV_LOG_INFO("Zvor StopTalk %s. RenderId = %s", r == 0 ? "Success" : "Failed", renderId.c_str());
    }
    // Logs out even when a plug-in's stopTalk failed, and the method returns 0 whatever logout
    // returns.
    int r = logout();
    ZV_LOG_INFO("Talk Device Logout From Server %s. RenderId = %s", r == 0 ? "Success" : "Failed",
                renderId.c_str());
    setRenderId({});
    return 0;
}

int TalkDevice::acceptTalk(const char* renderId, const char* remoteId, const std::string& sdkType) {
    if ((!peer() && !intercom()) || !renderId || !remoteId) return -1;
    // The incoming render id becomes the current talk's, so later media and stopTalk use the id
    // the device called rather than one built from dev_id.
    setRenderId(renderId);
    if (ITalkRender* r = selectPlugin(sdkType)) r->acceptTalk(renderId, remoteId, TALK_TAG_ZVOR);
    return 0;
}

int TalkDevice::refuseTalk(const char* renderId, const char* remoteId, const std::string& sdkType) {
    if ((!peer() && !intercom()) || !renderId || !remoteId) return -1;
    setRenderId(renderId);
    ZV_LOG_INFO("refuseTalk, pRenderId = %s, pRemoteId = %s.", renderId, remoteId);
    if (ITalkRender* r = selectPlugin(sdkType)) r->refuseTalk(renderId, remoteId, TALK_TAG_ZVOR);
    return 0;
}

int TalkDevice::sendAudioData(const char* data, int len, const std::string& sdkType) {
    if (!data || len <= 0) return -1;
    if (!peer() && !intercom()) return -2;
    // The session of the current talk: for a call the device made, the render id it called.
    const std::string renderId = getRenderId();
    if (renderId.empty()) return -4;
    // sdkType picks the plug-in; a name with no plug-in drops the data and still returns 0.
    if (ITalkRender* r = selectPlugin(sdkType)) r->sendAudio(renderId.c_str(), 0, data, len);
    return 0;
}

int TalkDevice::sendVideoData(const char* data, int len, const std::string& sdkType) {
    if (!data || len <= 0) return -1;
    ITalkRender* p = peer();
    if (!p && !intercom()) return -2;
    const std::string renderId = getRenderId();
    if (renderId.empty()) return -4;
    // Intercom devices show no video of the client.
    if (sdkType == kPeerTechSdk && p) p->sendVideo(renderId.c_str(), 0, data, len);
    return 0;
}

int TalkDevice::setTalkCallBack(ITalkCallBack* sink) {
    ITalkRender* p = peer();
    ITalkRender* i = intercom();
    if (!p && !i) return -1;
    // Every loaded plug-in gets the same sink; with neither loaded, nothing changes.
    if (i) i->setCallBack(sink);
    if (p) p->setCallBack(sink);
    return 0;
}

void TalkDevice::recDeviceStatus(const char* localId, const char* deviceId, long status, const char* msg) {
    if (!localId || !msg) return;
    const std::string talkId = getTalkId();
    if (talkId.empty()) return;
    // Both plug-ins of a "WIN_SDK" device report here, each under its own render id.
    const std::string expected = getPluginName() == kWinSdk ? talkId : talkId + kProxySuffix;
    const std::string local = localId;
    if (local != expected && local != talkId + kProxySuffix) return;
    const std::string word = msg;

    // Login and Logout only log; status 0 counts as success.
    if (word == "Login") {
        if (status == 0)
            ZV_LOG_INFO("Talk Device Login Sucess. TalkId = %s", local.c_str());
        else
            ZV_LOG_INFO("Talk Device Login Failed. TalkId = %s", local.c_str());
        return;
    }
    if (word == "Logout") {
        ZV_LOG_INFO("Talk Device Logout. TalkId = %s", local.c_str());
        return;
    }
    // The remaining words need the other side's id, so they are dropped without it; words not
    // listed below are ignored.
    if (!deviceId) return;
    if (word == "calling") {
        // A device calling in becomes a reqVideoTalk from the device to the local session, with
        // separate fresh uuids for the message and the session. deviceIp is added only when a row
        // exists.
        auto req = std::make_unique<JsonObject>();
        req->setHeadString("msgId", makeUuidString());
        req->setHeadString("msgType", "req");
        req->setHeadString("cmd", "reqVideoTalk");
        req->setHeadString("from", deviceId);
        req->setHeadString("to", localId);
        req->setHeadString("reqType", "deviceType");
        if (auto row = getTableRow()) req->setBodyString("deviceIp", row->getDevIp());
        req->setBodyString("sessionId", makeUuidString());
        req->setBodyString("videoDeviceId", deviceId);
        req->setBodyString("audioDeviceId", deviceId);
        ZV_LOG_INFO("Device Calling Computer. ComputerId = %s, DeviceId = %s", localId, deviceId);
        VideoTalkLink::postMsg(std::move(req));
    } else if (word == "refuse" || word == "bye" || word == "cancel") {
        // The other side ended the call (or it was never answered): its talk ends now, not at the
        // silence watchdog, and the device is free for the next request.
        ZV_LOG_INFO("Device Ended Talk (%s). LocalId = %s, DeviceId = %s", word.c_str(), localId, deviceId);
        auto end = std::make_unique<JsonObject>();
        end->setHeadString("cmd", "videoTalkDevEnd");
        end->setBodyString("videoDeviceId", deviceId);
        end->setBodyString("audioDeviceId", deviceId);
        end->setBodyString("renderId", localId);
        VideoTalkLink::postMsg(std::move(end));
    } else if (word == "busying") {
        ZV_LOG_INFO("Device Is Busing or Cancel Talk. ComputerId = %s, DeviceId = %s", localId, deviceId);
        // Unlike the end message, the busy message carries no renderId.
        auto busy = std::make_unique<JsonObject>();
        busy->setHeadString("cmd", "videoTalkDevBusy");
        busy->setBodyString("videoDeviceId", deviceId);
        busy->setBodyString("audioDeviceId", deviceId);
        VideoTalkLink::postMsg(std::move(busy));
    }
}

void TalkDevice::recNotifyMsg(const char* renderId, const char* remoteId, long, const char* msg) {
    if (!renderId || !remoteId || !msg) return;
    auto row = getTableRow();
    // The numeric value is unused. The notification goes only when the row has a device IP, since
    // forwardToClient sends it there; msg becomes its businessType.
    if (!row || row->getDevIp().empty()) return;
    JsonObject notify;
    notify.setHeadString("msgId", makeUuidString());
    notify.setHeadString("msgType", "req");
    notify.setHeadString("cmd", "notifyMsg");
    notify.setHeadString("from", remoteId);
    notify.setHeadString("to", renderId);
    notify.setBodyString("businessType", msg);
    VideoTalkLink::forwardToClient(notify, row->getDevIp());
}

}  // namespace zvmg

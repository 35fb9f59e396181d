/*
 * Ties each slot's relay library object to the manager's sink. Device callbacks from the library
 * are routed by device number to a slot, and library events become log lines and status messages.
 * Audio is converted to PCM, and both audio and video frames are forwarded with the slot's render
 * and remote ids. Logins and logouts may run on different threads, so opMutex_, loginRunning_,
 * logoutCame_ and loginEnded_ let a logout end a login under way and make the next login wait for
 * the old one. Each audio play is counted, and a per-open thread reports the played total back to
 * the library.
 */
#include "render_obj.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "talk/talk_render.h"
#include "video_speak_manager.h"

namespace relaytalk {

// Taken in this file around every read or write of a slot's render and remote ids.
platform::Mutex g_slotMutex;

namespace {

constexpr int kPcmPiece = 320;
constexpr int kSampleRate = 8000;
// Beyond the library's login deadline (5 s): how long a login waits for an ended one to go.
constexpr auto kLoginOutWait = std::chrono::seconds(10);

ITalkCallBack* sink() {
    return VideoSpeakManager::getInstance().sink();
}

// The render object a device number names; device numbers outside 1..kSlots name none.
RenderObj* renderOf(long devNo) {
    // Device number 1 names slot 0; 0 and anything above kSlots name none.
    if (devNo < 1 || devNo > kSlots) return nullptr;
    return VideoSpeakManager::getInstance().slot(static_cast<int>(devNo - 1));
}

// Truncates to 127 characters and always ends the array with a terminator.
void copyId(char (&to)[128], const std::string& from) {
    std::snprintf(to, sizeof to, "%s", from.c_str());
}

}  // namespace

// Device callbacks, on the library's threads. No exception leaves them.
int videoOutOpen(unsigned devNo) {
    // The device number itself is the handle, so the later callbacks hand it back to renderOf. A
    // return of -1 means no slot exists.
    return renderOf(devNo) ? static_cast<int>(devNo) : -1;
}
void videoOutClose(int) {}
void videoOutImage(int devId, const void* data, unsigned size, unsigned) {
    if (RenderObj* r = renderOf(devId)) r->showImage(data, size);
}
void videoOutSpare(int) {}

int audioOutOpen(unsigned devNo, unsigned, unsigned, unsigned, unsigned) {
    RenderObj* r = renderOf(devNo);
    if (!r) return -1;
    // Starting the output thread can throw; the exception becomes the -1 failure.
    try {
        r->startAudioOut();
        return static_cast<int>(devNo);
    } catch (...) {
        return -1;
    }
}
void audioOutClose(int devId) {
    if (RenderObj* r = renderOf(devId)) r->stopAudioOut();
}
int audioOutPlay(int devId, const void* data, unsigned size) {
    RenderObj* r = renderOf(devId);
    return r ? r->playAudio(data, size) : 0;
}

int audioInOpen(unsigned devNo, unsigned, unsigned, unsigned, unsigned) {
    RenderObj* r = renderOf(devNo);
    if (!r) return -1;
    r->openAudioIn();
    return static_cast<int>(devNo);
}
void audioInClose(int devId) {
    if (RenderObj* r = renderOf(devId)) r->closeAudioIn();
}

void registerDeviceCallbacks() {
    // Static, so the addresses handed to the library stay valid after this returns.
    static const PgDevVideoOutCallback video{videoOutOpen, videoOutClose, videoOutImage, videoOutSpare};
    static const PgDevAudioOutCallback audioOut{audioOutOpen, audioOutClose, audioOutPlay};
    static const PgDevAudioInCallback audioIn{audioInOpen, audioInClose};
    pgDevVideoOutSetCallback(&video);
    pgDevAudioOutSetCallback(&audioOut);
    pgDevAudioInSetCallback(&audioIn);
}

// A which of 0 takes the first brace pair, anything else the last. For (User){dev7}(Msg){calling}
// that gives dev7 and calling. Empty braces, a missing brace or a close brace before its open
// brace give an empty string.
std::string getBraceText(const std::string& text, int which) {
    const auto open = which == 0 ? text.find('{') : text.rfind('{');
    const auto close = which == 0 ? text.find('}') : text.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close == 0 || close < open + 2) return {};
    return text.substr(open + 1, close - open - 1);
}

int talkLog(const char* format, ...) {
    if (!format) return 1;
    char line[kLogLine];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // strftime returns 0 when the stamp does not fit, and the message then starts at the front of
    // the line. vsnprintf truncates a long message to kLogLine.
    std::size_t used = std::strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S ", &local);
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + used, sizeof line - used, format, args);
    va_end(args);
    if (ITalkCallBack* s = sink()) s->OnLogOut(line);
    return 0;
}

RenderObj::RenderObj() {
    live_.SetEventProc(this);
}

bool RenderObj::ids(char (&render)[128], char (&remote)[128]) const {
    // Both ids are copied under one lock so they belong to the same moment. An empty render id
    // means logged out, and the callers then drop their output.
    platform::MutexLock lock(g_slotMutex);
    if (renderId_.empty()) return false;
    copyId(render, renderId_);
    copyId(remote, remoteId_);
    return true;
}

void RenderObj::report(const char* deviceId, long status, const char* msg) {
    char render[128], remote[128];
    if (!ids(render, remote)) return;
    if (ITalkCallBack* s = sink()) s->OnMsgCallback(render, deviceId, status, msg, nullptr);
}

int RenderObj::loginServer(const char* renderId, const char* serverAddr, unsigned devNo) {
    {
        platform::MutexLock op(opMutex_);
        // A login of this object that a logout ended may still be on its way out (its slot was freed
        // and taken again meanwhile): this one starts after it.
        const auto until = std::chrono::steady_clock::now() + kLoginOutWait;
        // All waits share one deadline, so repeated wakeups cannot stretch the wait past 10 s.
        while (loginRunning_)
            if (!loginEnded_.waitUntil(op, until)) return -1;
        if (loggedIn_.load()) return -1;
        {
            platform::MutexLock lock(g_slotMutex);
            // A logout of this id that came first has freed the slot: the login is withdrawn.
            if (renderId_ != renderId) return -1;
        }
        // Set, with logoutCame_ cleared, while opMutex_ is held, so any logout from here on marks
        // this login as ended.
        loginRunning_ = true;
        logoutCame_ = false;
    }
    char init[128], video[128], audio[128];
    std::snprintf(init, sizeof init, "(VideoOutExtCmp){1}(AudioInExternal){1}(AudioOutExternal){1}");
    std::snprintf(video, sizeof video,
                  "(Code){3}(Mode){3}(Rate){66}(BitRate){600}(Portrait){1}(MaxStream){2}(ViewID){%u}", devNo);
    std::snprintf(audio, sizeof audio,
                  "(RenderSpeech){1}(MuteGate){90}(EchoCancel){0}(MicNo){%u}(SpeakerNo){%u}", devNo, devNo);
    devNo_.store(devNo);
    // No lock held: the library waits for the relay, and a logout meanwhile ends that wait.
    const std::string password = VideoSpeakManager::getInstance().relayPassword(renderId);
    const bool ok =
        live_.InitializeEx(0, renderId, password.c_str(), serverAddr, "", 1, init, video, audio) != 0;
    bool kept;
    {
        platform::MutexLock op(opMutex_);
        // Success from the library counts only if no logout came during the call.
        kept = ok && !logoutCame_;
        // A logout came while the library's login had not yet started (or had just ended), so it
        // ended nothing: undone here.
        if (ok && !kept) live_.Cleanup();
        if (kept) loggedIn_.store(true);
        loginRunning_ = false;
    }
    // Notified after opMutex_ is released; a login waiting above wakes and finds loginRunning_
    // false.
    loginEnded_.notifyAll();
    return kept ? 0 : -1;
}

int RenderObj::logoutServer() {
    std::string id;
    {
        platform::MutexLock op(opMutex_);
        {
            platform::MutexLock lock(g_slotMutex);
            id = renderId_;
        }
        // Tells the login under way that its result must not be kept.
        if (loginRunning_) logoutCame_ = true;
        // Also ends a login under way at once.
        live_.Cleanup();
        platform::MutexLock lock(g_slotMutex);
        // With the id cleared, ids() fails, and any login still carrying the old id is refused by
        // its id check.
        renderId_.clear();
        loggedIn_.store(false);
    }
    // Sent outside both locks, with the id read before it was cleared.
    if (ITalkCallBack* s = sink()) s->OnMsgCallback(id.c_str(), nullptr, 0, "Logout", nullptr);
    return 0;
}

int RenderObj::callPeer(const char* remoteId, const char*) {
    {
        platform::MutexLock lock(g_slotMutex);
        remoteId_ = remoteId;
    }
    forwardMsg("calling", remoteId);
    // Returns 0 when the library's Start returns nonzero and -1 otherwise. The calling notice is
    // forwarded before the call starts.
    return live_.Start(remoteId) != 0 ? 0 : -1;
}

int RenderObj::stopMedia() {
    live_.VideoStop();
    live_.AudioStop();
    live_.Stop();
    return 0;
}

int RenderObj::startTalk(const char* remoteId, const char*) {
    {
        platform::MutexLock lock(g_slotMutex);
        remoteId_ = remoteId;
    }
    live_.Start(remoteId);
    forwardMsg("StartTalk", remoteId);
    live_.VideoStart();
    live_.AudioStart();
    return 0;
}

int RenderObj::cancelTalk(const char* remoteId, const char*) {
    return forwardMsg("cancel", remoteId);
}

int RenderObj::forwardMsg(const char* msg, const char* remoteId) {
    // Builds Forward?(User){remoteId}(Msg){msg} with both values inserted as given. A return of 0
    // means the library accepted the request.
    CPGCPPString request("Forward?(User){");
    request.Append(remoteId);
    request.Append("}(Msg){");
    request.Append(msg);
    request.Append("}");
    return live_.SvrRequest(request.CStr()) != 0 ? 0 : -1;
}

void RenderObj::onEvent(const CPGCPPString& action, const CPGCPPString& data, const CPGCPPString& peer) {
    try {
        talkLog("sAction:%s\n", action.CStr());
        // Server notices carry the user in the first braces and the message in the last, both read
        // with getBraceText.
        if (action == "SvrNotify") {
            const std::string text = data.CStr();
            const std::string user = getBraceText(text, 0);
            const std::string msg = getBraceText(text, 1);
            talkLog("szMsg:%s\n", msg.c_str());
            if (msg == "calling") {
                report(user.c_str(), 0, msg.c_str());
            } else if (msg == "busying") {
                talkLog("the device is busy in a talk\n");
                report(user.c_str(), 0, msg.c_str());
            } else if (msg == "cancel") {
                talkLog("the device did not answer\n");
                report(user.c_str(), 0, msg.c_str());
            } else if (msg == "StartTalk") {
                // A StartTalk notice starts video and audio without a new Start call.
                live_.VideoStart();
                live_.AudioStart();
            }
        } else if (action == "Login") {
            const bool ok = data == "0";
            if (ok)
                talkLog("logged in to the relay server\n");
            else
                talkLog("login to the relay server failed, %s\n", data.CStr());
            // Any login result other than 0 is reported with status 1.
            report(nullptr, ok ? 0 : 1, "Login");
        } else if (action == "Logout") {
            talkLog("logged out of the relay server\n");
            report(nullptr, 0, "Logout");
        } else if (action == "Offline") {
            talkLog("the capture end is offline, %s\n", peer.CStr());
            report(peer.CStr(), 0, "Offline");
        } else if (action == "Disconnect") {
            talkLog("the capture end was disconnected, %s\n", peer.CStr());
        } else if (action == "Reject") {
            talkLog("the capture end refused the connection, %s\n", peer.CStr());
        } else if (action == "SvrReply" || action == "PeerInfo") {
            talkLog("%s\n", data.CStr());
        }
    } catch (...) {
        // Nothing crosses into the library.
    }
}

void RenderObj::startAudioOut() {
    platform::MutexLock lock(outMutex_);
    // An open without a close: the old thread ends first, its converter goes.
    if (outThread_.joinable()) {
        running_.store(0);
        outThread_.join();
    }
    // The new converter is stored before the old one is freed, so the atomic never holds a freed
    // handle.
    const int old = audioOutConv_.exchange(pgDevAudioConvertAlloc(1, 0, kSampleRate, kPcmPiece));
    if (old > 0) pgDevAudioConvertFree(old);
    // playCount_ is cleared before running_ is set, so the new thread, which starts at 0 handled,
    // reports only the plays of this open.
    playCount_.store(0);
    running_.store(1);
    outThread_ = std::thread(AudioOutputThreadProc, this);
}

void RenderObj::stopAudioOut() {
    platform::MutexLock lock(outMutex_);
    // running_ is cleared before the join so the thread's loop can end. The converter is then
    // swapped for 0, which makes playAudio return 0 at once.
    running_.store(0);
    if (outThread_.joinable()) outThread_.join();
    const int old = audioOutConv_.exchange(0);
    if (old > 0) pgDevAudioConvertFree(old);
}

int RenderObj::playAudio(const void* data, unsigned size) {
    if (!data || size == 0) return 0;
    // Recorded before the converter check, so the output thread's totals use the size from the
    // latest call.
    lastPlaySize_.store(static_cast<int>(size));
    const int converter = audioOutConv_.load();
    if (converter <= 0 || pgDevAudioConvertPush(converter, 0, data, size) <= 0) return 0;
    char render[128], remote[128];
    const bool named = ids(render, remote);
    char piece[2048];
    int n;
    // Pieces are popped until the converter has none left. Each one is forwarded as PCM only while
    // the slot has ids.
    while ((n = pgDevAudioConvertPopS(converter, piece, sizeof piece)) > 0) {
        ITalkCallBack* s = sink();
        if (s && named) s->OnDataCallback(render, piece, n, remote, TALK_DATA_PCM);
    }
    // Counted whenever the push succeeded, even if nothing was forwarded; the full size is then
    // returned.
    playCount_.fetch_add(1);
    return static_cast<int>(size);
}

void RenderObj::openAudioIn() {
    const int old = audioInConv_.exchange(pgDevAudioConvertAlloc(0, 0, kSampleRate, kPcmPiece));
    if (old > 0) pgDevAudioConvertFree(old);
}

void RenderObj::closeAudioIn() {
    const int old = audioInConv_.exchange(0);
    if (old > 0) pgDevAudioConvertFree(old);
}

void RenderObj::showImage(const void* data, unsigned size) {
    if (!data) return;
    char render[128], remote[128];
    if (!ids(render, remote)) return;
    if (ITalkCallBack* s = sink())
        s->OnDataCallback(render, static_cast<const char*>(data), static_cast<long>(size), remote,
                          TALK_DATA_VIDEO);
}

void AudioOutputThreadProc(RenderObj* render) {
    talkLog("AudioOutputThreadProc\n");
    if (!render) {
        talkLog("AudioOutThreadProc, pRender is null\n");
        return;
    }
    unsigned total = 0;
    int handled = 0;
    // Polls every 5 ms. Each counted play adds the latest play size to a running total, which is
    // sent to the library with the device number. Three plays of 640 bytes therefore report 640,
    // 1280 and 1920.
    while (render->running_.load()) {
        if (handled < render->playCount_.load()) {
            total += static_cast<unsigned>(render->lastPlaySize_.load());
            pgDevAudioOutPlayedProc(render->devNo_.load(), total, 0);
            ++handled;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    talkLog("AudioOutputThreadProc end\n");
}

}  // namespace relaytalk

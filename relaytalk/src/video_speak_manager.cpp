/*
 * Implements the gateway's talk-render interface as one process-wide object over a fixed table of
 * render slots. init builds every slot once, then publishes them and registers the device
 * callbacks. login reserves a free slot and maps the id to it under g_slotMutex, then runs the
 * slow library login outside the lock, undoing only its own reservation on failure. logout, the
 * talk calls and sendAudio look up the logged-in slot under the lock and act on it without the
 * lock. The relay password is read from the settings file on each request.
 */
#include "video_speak_manager.h"

#include <dlfcn.h>

#include <new>

#include "platform/ini.h"

namespace relaytalk {

namespace {

constexpr const char* kSettingsFile = "RelayTalk.ini";

// The folder this plug-in was loaded from.
std::string ownFolder() {
    Dl_info info{};
    // dladdr on a function of this module gives the path of the loaded library; "." when that path
    // is unknown.
    if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || !info.dli_fname) return ".";
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

VideoSpeakManager& VideoSpeakManager::getInstance() {
    static VideoSpeakManager* instance = new VideoSpeakManager;
    return *instance;
}

int VideoSpeakManager::init() {
    try {
        // If the lambda throws, std::call_once leaves the flag unset, so a later init runs it
        // again.
        std::call_once(initOnce_, [this] {
            // The slot table and its objects live as long as the process.
            for (auto& s : slots_) s = new RenderObj;
            {
                platform::MutexLock lock(g_slotMutex);
                cursor_ = 0;
            }
            // The release store pairs with the acquire loads in slot, login and the others, so the
            // slot pointers are visible before any caller uses them; it precedes registration so
            // early callbacks already find slots.
            initialised_.store(true, std::memory_order_release);
            registerDeviceCallbacks();
        });
        return 0;
    } catch (...) {
        // A throw after the flag was set (from registerDeviceCallbacks) still reports success,
        // since the slots exist.
        return initialised_.load() ? 0 : -1;
    }
}

int VideoSpeakManager::setCallBack(ITalkCallBack* sink) {
    if (!sink) return -1;
    sink_.store(sink, std::memory_order_release);
    return 0;
}

std::string VideoSpeakManager::relayPassword(const std::string& renderId) const {
    std::string file;
    {
        platform::MutexLock lock(settingsMutex_);
        file = settingsFile_;
    }
    // The file is resolved on every call, so an edit takes effect at the next login.
    if (file.empty()) file = ownFolder() + "/" + kSettingsFile;
    std::string own = platform::ini::getString(file, "accounts", renderId);
    // An empty per-id entry falls back to the shared [relay] password.
    return own.empty() ? platform::ini::getString(file, "relay", "password") : own;
}

void VideoSpeakManager::setSettingsFile(const std::string& path) {
    platform::MutexLock lock(settingsMutex_);
    settingsFile_ = path;
}

RenderObj* VideoSpeakManager::slot(int index) const {
    if (!initialised_.load(std::memory_order_acquire) || index < 0 || index >= kSlots) return nullptr;
    return slots_[static_cast<std::size_t>(index)];
}

int VideoSpeakManager::cursor() const {
    platform::MutexLock lock(g_slotMutex);
    return cursor_;
}

int VideoSpeakManager::GetDevNo(const std::string& renderId) {
    for (int n = 0; n < kSlots; ++n) {
        // The scan wraps from the cursor: with cursor_ at 1023 it tries 1023, then 0, 1 and so on.
        const int i = (cursor_ + n) % kSlots;
        RenderObj* r = slots_[static_cast<std::size_t>(i)];
        if (!r->isFree()) continue;
        r->take(renderId);
        // The cursor moves past the slot just taken, so the next login starts one further on.
        cursor_ = (i + 1) % kSlots;
        return i;
    }
    return kSlots;
}

RenderObj* VideoSpeakManager::find(const char* renderId) {
    platform::MutexLock lock(g_slotMutex);
    auto it = loggedIn_.find(renderId);
    return it == loggedIn_.end() ? nullptr : it->second;
}

int VideoSpeakManager::login(const char* renderId, const char* serverAddr) {
    if (!initialised_.load(std::memory_order_acquire) || !renderId || !serverAddr) return -1;
    try {
        const std::string id = renderId;
        RenderObj* r;
        int index;
        {
            platform::MutexLock lock(g_slotMutex);
            // A second login of a logged-in id returns 1 and takes no slot.
            if (loggedIn_.count(id)) return 1;
            index = GetDevNo(id);
            if (index == kSlots) {
                // The lock is dropped before talkLog, so logging never runs under g_slotMutex.
                lock.unlock();
                talkLog("GetDevNo failed!\n");
                return -1;
            }
            r = slots_[static_cast<std::size_t>(index)];
            // The mapping exists before loginServer starts, so a logout arriving during the
            // library's login finds this slot.
            loggedIn_[id] = r;
        }
        // Device numbers are index + 1: slot 0 is device 1, matching the 1..kSlots range the
        // callbacks accept.
        if (r->loginServer(renderId, serverAddr, static_cast<unsigned>(index + 1)) == 0) return 0;
        platform::MutexLock lock(g_slotMutex);
        // Only what this login took: a logout meanwhile may have freed it and others taken it again.
        auto it = loggedIn_.find(id);
        if (it != loggedIn_.end() && it->second == r) loggedIn_.erase(it);
        if (r->renderId() == id && !r->loggedIn()) r->release();
        return -1;
    } catch (...) {
        return -1;
    }
}

int VideoSpeakManager::logout(const char* renderId) {
    if (!initialised_.load(std::memory_order_acquire) || !renderId) return -1;
    try {
        RenderObj* r;
        {
            platform::MutexLock lock(g_slotMutex);
            auto it = loggedIn_.find(renderId);
            if (it == loggedIn_.end()) return -1;
            r = it->second;
            loggedIn_.erase(it);
        }
        // The mapping is already gone, so a new login of the same id may take another slot while
        // this one logs out.
        return r->logoutServer();
    } catch (...) {
        return -1;
    }
}

template <class F>
int VideoSpeakManager::withRender(const char* renderId, bool argsOk, F call) {
    if (!initialised_.load(std::memory_order_acquire) || !renderId || !argsOk) return -1;
    try {
        RenderObj* r = find(renderId);
        return r ? call(*r) : -1;
    } catch (...) {
        return -1;
    }
}

int VideoSpeakManager::reqTalk(const char* renderId, const char* remoteId, const char*) {
    // remoteId converts to argsOk: a null remote id gives -1.
    return withRender(renderId, remoteId, [&](RenderObj& r) { return r.callPeer(remoteId); });
}

int VideoSpeakManager::stopTalk(const char* renderId) {
    return withRender(renderId, true, [](RenderObj& r) { return r.stopMedia(); });
}

int VideoSpeakManager::acceptTalk(const char* renderId, const char* remoteId, const char*) {
    return withRender(renderId, remoteId, [&](RenderObj& r) { return r.startTalk(remoteId); });
}

int VideoSpeakManager::refuseTalk(const char* renderId, const char* remoteId, const char*) {
    return withRender(renderId, remoteId, [&](RenderObj& r) { return r.cancelTalk(remoteId); });
}

int VideoSpeakManager::sendAudio(const char* renderId, int, const char* data, int len) {
    if (!initialised_.load(std::memory_order_acquire) || !renderId || !data || len <= 0) return -1;
    try {
        RenderObj* r = find(renderId);
        if (!r) return -1;
        const int converter = r->audioInConverter();
        const unsigned devNo = r->devNo();
        if (converter <= 0) return -1;
        // A push that yields nothing counts as success: 0, nothing sent.
        if (pgDevAudioConvertPush(converter, 0, data, static_cast<unsigned>(len)) <= 0) return 0;
        char piece[2048];
        int n;
        // The converter is drained in pieces of at most 2048 bytes, each handed to the library
        // under the slot's device number.
        while ((n = pgDevAudioConvertPopS(converter, piece, sizeof piece)) > 0)
            pgDevAudioInRecordProc(devNo, piece, static_cast<unsigned>(n), 0, 0);
        return 0;
    } catch (...) {
        return -1;
    }
}

int VideoSpeakManager::sendVideo(const char* renderId, int, const char* data, int) {
    // Video is not forwarded: present arguments give 0 and the data is dropped.
    return initialised_.load(std::memory_order_acquire) && renderId && data ? 0 : -1;
}

int VideoSpeakManager::reserved(const char*, const char* b, int, int d) {
    // The fourth argument is a number in this contract: "not null" reads as non-zero.
    return initialised_.load(std::memory_order_acquire) && b && d != 0 ? 0 : -1;
}

}  // namespace relaytalk

// The C-style entry points of the NAT-traversal library and its settings: a process-wide table from
// handle to session, the loop pool, and the server texts whose names are looked up aside: neither the
// caller nor a loop ever waits for the name service.

#include <gio/gio.h>
#include <nice/agent.h>
#include <nice/debug.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "holepunch/holepunch.h"
#include "loop_pool.h"
#include "platform/log.h"
#include "platform/name_lookup.h"
#include "platform/redact.h"
#include "platform/sync/log_throttle.h"
#include "platform/sync/mutex.h"
#include "session.h"

namespace {

using holepunch::ServerName;
using holepunch::Session;

constexpr int kDefaultServerPort = 3478;

struct Registry {
    platform::Mutex mu;
    std::map<int, std::shared_ptr<Session>> sessions GUARDED_BY(mu);
    int nextHandle GUARDED_BY(mu) = 1;
    holepunch::Settings settings GUARDED_BY(mu);
};

Registry& registry() {
    // Never destroyed: loop threads may still run while the process exits.
    static Registry* r = new Registry;
    return *r;
}

std::shared_ptr<Session> findSession(int handle) {
    auto& r = registry();
    platform::MutexLock lock(r.mu);
    auto it = r.sessions.find(handle);
    return it == r.sessions.end() ? nullptr : it->second;
}

// GLib registers GIO's socket types on first use. Two threads registering them while a third
// initialises a class can deadlock inside GLib's type system (a camera opening while an ICE session
// starts did), so they are registered at load, before any thread exists. The camera library does the
// same.
[[maybe_unused]] const bool gioTypesRegistered = [] {
    for (GType t :
         {G_TYPE_SOCKET_ADDRESS, G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_INET_ADDRESS, G_TYPE_SOCKET,
          G_TYPE_SOCKET_CONNECTION, G_TYPE_TCP_CONNECTION, G_TYPE_SOCKET_CLIENT, G_TYPE_NETWORK_ADDRESS})
        g_type_ensure(t);
    return true;
}();

// libnice's own log lines may carry credentials and candidate details: debug output stays off and
// only its warnings reach our log, with ICE passwords hidden.
void onGlibLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        ZV_LOG_INFO("%s: %s", domain ? domain : "glib", platform::redactSdp(message ? message : "").c_str());
}

void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Class initialisation reads NICE_DEBUG; disabling afterwards wins over it.
        g_type_class_unref(g_type_class_ref(NICE_TYPE_AGENT));
        nice_debug_disable(TRUE);
        const auto levels =
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
        for (const char* domain : {"libnice", "libnice-stun", "libnice-socket", "libnice-pseudotcp"})
            g_log_set_handler(domain, levels, onGlibLog, nullptr);
    });
}

// The server of a "host[:port]" text, its name looked up aside (one look-up per name under way for
// every session, a good answer kept a while); nullopt when the text is empty or unusable (logged).
std::optional<ServerName> serverFrom(const std::string& text, const char* what, int handle) {
    std::string host;
    int port = 0;
    int rc = holepunch::parseServerAddr(text, &host, &port);
    if (rc == -1) return std::nullopt;
    if (rc != 0) {
        ZV_LOG_ERROR("session %d: %s server address has a bad port, not used", handle, what);
        return std::nullopt;
    }
    auto lookup = platform::NameCache::process().lookup(host, SOCK_DGRAM);
    return ServerName{std::move(host), port, std::move(lookup)};
}

// Descriptors a starting session must leave free. libnice makes a GLib main context (an eventfd) for
// every stream it adds, and GLib ends the process when it cannot; sockets that fail later only fail
// the session.
constexpr int kDescriptorHeadroom = 32;

bool descriptorsToSpare() {
    int fds[kDescriptorHeadroom];
    int made = 0;
    while (made < kDescriptorHeadroom && (fds[made] = eventfd(0, EFD_CLOEXEC)) >= 0) ++made;
    for (int i = 0; i < made; ++i) close(fds[i]);
    return made == kDescriptorHeadroom;
}

std::string textOf(const char* p) {
    return p ? std::string(p) : std::string();
}

}  // namespace

void setMustTrun() {
    auto& r = registry();
    platform::MutexLock lock(r.mu);
    r.settings.forceRelay = true;
}

int reqMediaTalk(int mediaType, int /*mode*/, const char* stunServerAddr, const char* turnServerAddr,
                 const char* turnServerUser, const char* turnServerPassword, IceStateCallBack cb,
                 void* user) {
    if (mediaType != 1 && mediaType != 2) {
        ZV_LOG_ERROR("reqMediaTalk: media type %d is neither 1 nor 2", mediaType);
        return 0;
    }
    initOnce();
    auto& r = registry();
    holepunch::Settings settings;
    int handle;
    {
        platform::MutexLock lock(r.mu);
        settings = r.settings;
        do {
            handle = r.nextHandle;
            r.nextHandle = r.nextHandle == INT_MAX ? 1 : r.nextHandle + 1;
        } while (r.sessions.count(handle));
    }
    Session::Servers servers;
    servers.stun = serverFrom(textOf(stunServerAddr), "STUN", handle);
    servers.turn = serverFrom(textOf(turnServerAddr), "TURN", handle);
    servers.turnUser = textOf(turnServerUser);
    servers.turnPwd = textOf(turnServerPassword);
    auto s = [&]() -> std::shared_ptr<Session> {
        // One start at a time, so the headroom seen is the headroom the new agent gets.
        static platform::Mutex startMutex;
        static platform::LogThrottle refusedLog;
        platform::MutexLock lock(startMutex);
        if (!descriptorsToSpare()) {
            ZV_LOG_THROTTLED(refusedLog, ZV_LOG_ERROR,
                             "reqMediaTalk: too few descriptors left, session refused (%llu more refused)");
            return nullptr;
        }
        holepunch::Loop& loop = holepunch::LoopPool::instance(settings.loopThreads).acquire();
        auto made = std::make_shared<Session>(handle, mediaType, loop);
        return made->create(settings, std::move(servers)) ? made : nullptr;
    }();
    if (!s) return 0;
    s->setCallbacks(cb, user);
    ZV_LOG_INFO("reqMediaTalk: session %d, media type %d", handle, mediaType);
    {
        platform::MutexLock lock(r.mu);
        r.sessions[handle] = s;
    }
    s->start();
    return handle;
}

void setRecvDataCallBack(int handle, PeerDataCallBack cb, void* user) {
    if (auto s = findSession(handle)) s->setRecv(cb, user);
}

void inputRemoteSdp(int handle, const char* sdp, int len) {
    if (!sdp || len <= 0) {
        ZV_LOG_ERROR("inputRemoteSdp: session %d, empty SDP", handle);
        return;
    }
    auto s = findSession(handle);
    if (!s) {
        ZV_LOG_ERROR("inputRemoteSdp: no session %d", handle);
        return;
    }
    std::string text;
    text.reserve(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) {
        if (sdp[i] == '\0') break;
        if (sdp[i] == '\r' && i + 1 < len && sdp[i + 1] == '\n') continue;
        text.push_back(sdp[i]);
    }
    s->queueRemoteSdp(std::move(text));
}

void sendAudioPacket(int handle, const char* rtp, int len, std::uint16_t /*seq*/) {
    if (!rtp || len <= 0) return;
    if (auto s = findSession(handle)) s->send(PEER_DATA_AUDIO, rtp, len);
}

void sendVideoPacket(int handle, const char* rtp, int len, std::uint16_t /*seq*/, std::uint8_t /*marker*/) {
    if (!rtp || len <= 0) return;
    if (auto s = findSession(handle)) s->send(PEER_DATA_VIDEO, rtp, len);
}

void sendPackets(int handle, int kind, const PeerPacket* packets, int count) {
    if (!packets || count <= 0) return;
    if (kind != PEER_DATA_AUDIO && kind != PEER_DATA_VIDEO) return;
    if (auto s = findSession(handle)) s->sendBatch(kind, packets, count);
}

void stopMediaTalk(int handle) {
    std::shared_ptr<Session> s;
    {
        auto& r = registry();
        platform::MutexLock lock(r.mu);
        auto it = r.sessions.find(handle);
        if (it == r.sessions.end()) return;
        s = std::move(it->second);
        r.sessions.erase(it);
    }
    ZV_LOG_INFO("stopMediaTalk: session %d", handle);
    s->stop();
}

namespace holepunch {

void init() {
    initOnce();
}

void setSettings(const Settings& s) {
    auto& r = registry();
    platform::MutexLock lock(r.mu);
    r.settings = s;
}

Settings settings() {
    auto& r = registry();
    platform::MutexLock lock(r.mu);
    return r.settings;
}

int parseServerAddr(const std::string& text, std::string* host, int* port) {
    if (text.empty()) return -1;
    std::string h = text;
    std::string p;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos) return -2;
        h = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return -2;
            p = text.substr(close + 2);
            if (p.empty()) return -2;
        }
    } else if (auto colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (p.empty()) return -2;
    }
    if (h.empty()) return -1;
    int value = kDefaultServerPort;
    if (!p.empty()) {
        if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return -2;
        value = std::stoi(p);
        if (value < 1 || value > 65535) return -2;
    }
    if (host) *host = h;
    if (port) *port = value;
    return 0;
}

std::string redactSdp(const std::string& sdp) {
    return platform::redactSdp(sdp);
}

int selectedPairTypes(int handle, int kind, std::string* localType, std::string* remoteType) {
    auto s = findSession(handle);
    return s ? s->selectedPairTypes(kind, localType, remoteType) : -1;
}

int sendCounts(int handle, SendCounts* counts) {
    auto s = findSession(handle);
    if (!s) return -1;
    if (counts) *counts = s->sendCounts();
    return 0;
}

int sessionCount() {
    auto& r = registry();
    platform::MutexLock lock(r.mu);
    return static_cast<int>(r.sessions.size());
}

int loopThreadCount() {
    return LoopPool::instance(settings().loopThreads).size();
}

}  // namespace holepunch

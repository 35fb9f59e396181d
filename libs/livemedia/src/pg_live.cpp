// CPGCppLive over libmosquitto: one MQTT 5 client per logged-in object, driven by the shared epoll loops
// (mqtt_loop.h), whose threads deliver events and media. Operations are serialised by the object's
// operation mutex, which no network wait holds: a login looks the relay's name up aside (one look-up
// per name for all logins) and connects without blocking, and Cleanup ends it. Media deliveries pass through
// callback slots that a device close empties first, so no device callback follows its close.

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "livemedia/mqtt_loop.h"
#include "livemedia/pg_live.h"
#include "livemedia/relay_protocol.h"
#include "platform/name_lookup.h"
#include "platform/sync/callback.h"
#include "platform/sync/mutex.h"

namespace {

constexpr int kKeepAliveSeconds = 10;
// A login's whole deadline: name look-up, connection and the relay's answer.
constexpr auto kLoginWait = std::chrono::seconds(5);
constexpr const char* kNoAnswer = "no answer from the relay server";
constexpr unsigned kSampleBits = 16, kSampleRate = 8000, kChannels = 1, kPackBytes = 320;

platform::Mutex g_tableMutex;
PgDevVideoOutCallback g_videoOut GUARDED_BY(g_tableMutex){};
PgDevAudioOutCallback g_audioOut GUARDED_BY(g_tableMutex){};
PgDevAudioInCallback g_audioIn GUARDED_BY(g_tableMutex){};

// Never destroyed, like the registry below: device threads may report while the process ends.
struct Played {
    platform::Mutex mutex;
    std::map<unsigned, unsigned> totals GUARDED_BY(mutex);
};
Played& g_played = *new Played;

std::once_flag g_libInit;

// "(key){value}" in a parameter text; `def` when missing or not a number.
unsigned paramNumber(const char* text, const char* key, unsigned def) {
    if (!text) return def;
    const std::string t = text;
    const std::string open = std::string("(") + key + "){";
    auto at = t.find(open);
    if (at == std::string::npos) return def;
    at += open.size();
    auto end = t.find('}', at);
    if (end == std::string::npos || end == at || end - at > 9) return def;
    unsigned v = 0;
    for (auto i = at; i < end; ++i) {
        if (t[i] < '0' || t[i] > '9') return def;
        v = v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return v;
}

// "ip:port" -> host, port; false when malformed.
bool splitServer(const char* server, std::string& host, int& port) {
    if (!server) return false;
    const std::string s = server;
    auto colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size() || s.size() - colon > 6)
        return false;
    port = 0;
    for (auto i = colon + 1; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        port = port * 10 + (s[i] - '0');
    }
    host = s.substr(0, colon);
    return port > 0 && port <= 65535;
}

// A refusal as the relay's MQTT 3.1.1 answer words it (the texts "Login" has always carried).
std::string refusalText(int rc) {
    switch (rc) {
        case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
            return mosquitto_connack_string(CONNACK_REFUSED_PROTOCOL_VERSION);
        case MQTT_RC_CLIENTID_NOT_VALID:
            return mosquitto_connack_string(CONNACK_REFUSED_IDENTIFIER_REJECTED);
        case MQTT_RC_SERVER_UNAVAILABLE:
            return mosquitto_connack_string(CONNACK_REFUSED_SERVER_UNAVAILABLE);
        case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
            return mosquitto_connack_string(CONNACK_REFUSED_BAD_USERNAME_PASSWORD);
        case MQTT_RC_NOT_AUTHORIZED:
            return mosquitto_connack_string(CONNACK_REFUSED_NOT_AUTHORIZED);
        default:
            return rc < 128 ? mosquitto_connack_string(rc) : mosquitto_reason_string(rc);
    }
}

// Why a libmosquitto call failed; `err` the errno it left.
std::string failureText(int rc, int err) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(err) : mosquitto_strerror(rc);
}

}  // namespace

struct CPGCppLive::Impl final : livemedia::MqttEvents {
    // The object whose network-thread callback this thread runs, if any.
    static thread_local const Impl* inEventOf;

    struct EventScope {
        explicit EventScope(const Impl* i) : previous(inEventOf) { inEventOf = i; }
        ~EventScope() { inEventOf = previous; }
        const Impl* previous;
    };

    std::atomic<IPGCppLiveEvent*> receiver{nullptr};

    // Serialises the operations; held while devices open and close, never while events run.
    platform::Mutex opMutex;
    livemedia::MqttClient* conn GUARDED_BY(opMutex) = nullptr;
    // A login is between its start and its return.
    bool loggingIn GUARDED_BY(opMutex) = false;
    // The login's look-up and the client of its attempt under way; Cleanup ends both.
    std::optional<platform::NameLookup> lookup GUARDED_BY(opMutex);
    livemedia::MqttClient* attempt GUARDED_BY(opMutex) = nullptr;
    bool videoOpen GUARDED_BY(opMutex) = false;
    bool audioOutOpen GUARDED_BY(opMutex) = false;
    bool audioInOpen GUARDED_BY(opMutex) = false;
    PgDevAudioInCallback audioInTable GUARDED_BY(opMutex){};
    int audioInDev GUARDED_BY(opMutex) = -1;

    // Set by the login before the network thread starts and kept until it has ended.
    std::string self;
    unsigned viewId = 0, micNo = 0, speakerNo = 0;
    bool extVideoOut = false, extAudioIn = false, extAudioOut = false;
    // The client for the audio-in path; set while logged in.
    std::atomic<livemedia::MqttClient*> net{nullptr};

    // Written while the slot is empty, read by deliveries through it.
    PgDevVideoOutCallback videoTable{};
    int videoDev = -1;
    PgDevAudioOutCallback audioOutTable{};
    int audioOutDev = -1;
    platform::CallbackSlot<Impl> videoSlot;
    platform::CallbackSlot<Impl> audioOutSlot;

    platform::Mutex stateMutex;
    platform::CondVar stateChanged;
    std::string peer GUARDED_BY(stateMutex);
    bool connected GUARDED_BY(stateMutex) = false;
    bool everConnected GUARDED_BY(stateMutex) = false;
    // The relay's first answer to the login's attempt under way: -1 none yet.
    int connack GUARDED_BY(stateMutex) = -1;
    // The attempt's connection ended before an answer, and why.
    bool dropped GUARDED_BY(stateMutex) = false;
    std::string dropWhy GUARDED_BY(stateMutex);
    // A Cleanup ended the login under way.
    bool loginCancelled GUARDED_BY(stateMutex) = false;
    // When a login of this object last failed or its connection was lost: the next login takes no
    // answer of the relay's name looked up before.
    std::chrono::steady_clock::time_point failedAt GUARDED_BY(stateMutex){};

    void emit(const char* action, const std::string& data, const std::string& from) {
        if (IPGCppLiveEvent* r = receiver.load()) {
            CPGCPPString a(action), d(data.c_str()), p(from.c_str());
            r->onEvent(a, d, p);
        }
    }

    std::string currentPeer() EXCLUDES(stateMutex) {
        platform::MutexLock lock(stateMutex);
        return peer;
    }

    static bool publish(livemedia::MqttClient* c, const std::string& topic, const void* data,
                        std::size_t size, int qos, bool retain = false) {
        mosquitto* m = livemedia::mqtt_loop::handle(c);
        if (!m || mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(size), data, qos, retain) !=
                      MOSQ_ERR_SUCCESS)
            return false;
        livemedia::mqtt_loop::kick(c);
        return true;
    }
    static void subscribe(livemedia::MqttClient* c, const std::string& filter, bool on, int options = 0) {
        mosquitto* m = livemedia::mqtt_loop::handle(c);
        if (!m) return;
        if (on)
            mosquitto_subscribe_v5(m, nullptr, filter.c_str(), 1, options, nullptr);
        else
            mosquitto_unsubscribe(m, nullptr, filter.c_str());
        livemedia::mqtt_loop::kick(c);
    }

    // On the loop thread.
    void onConnect(livemedia::MqttClient* c, int rc) override {
        EventScope scope(this);
        try {
            handleConnect(c, rc);
        } catch (...) {
        }
    }
    void onDisconnect(livemedia::MqttClient*, int rc) override {
        const int err = errno;
        EventScope scope(this);
        try {
            handleDisconnect(rc, err);
        } catch (...) {
        }
    }
    void onMessage(livemedia::MqttClient* c, const mosquitto_message* msg) override {
        EventScope scope(this);
        try {
            handleMessage(c, msg);
        } catch (...) {
        }
    }

    void handleConnect(livemedia::MqttClient* c, int rc) {
        if (rc == 0) {
            // Retained messages keep their flag, so none that a peer planted is taken (nor the empty
            // ones that clear them).
            subscribe(c, relay::inboxFilter(self), true, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED);
            publish(c, relay::presenceTopic(self), relay::kOnline, std::strlen(relay::kOnline), 1, true);
            const std::string p = currentPeer();
            if (!p.empty()) subscribe(c, relay::presenceTopic(p), true);
        }
        {
            platform::MutexLock lock(stateMutex);
            if (connack < 0) connack = rc;
            connected = rc == 0;
            if (rc == 0) everConnected = true;
        }
        stateChanged.notifyAll();
        emit("Login", rc == 0 ? std::string("0") : refusalText(rc), {});
    }

    void handleDisconnect(int rc, int err) {
        bool lost;
        {
            platform::MutexLock lock(stateMutex);
            lost = connected && rc != 0;
            connected = false;
            if (lost) failedAt = std::chrono::steady_clock::now();
            if (connack < 0 && !dropped) {
                dropped = true;
                dropWhy = failureText(rc, err);
            }
        }
        stateChanged.notifyAll();
        if (lost) emit("Logout", mosquitto_strerror(rc), {});
    }

    void handleMessage(livemedia::MqttClient* c, const mosquitto_message* msg) {
        if (!msg || !msg->topic) return;
        const auto* payload = static_cast<const char*>(msg->payload);
        const auto size = static_cast<std::size_t>(msg->payloadlen > 0 ? msg->payloadlen : 0);
        // Only presence is retained; anything else with the flag came through the inbox, planted for a
        // later login: never taken, and cleared (the relay lets a peer write its own inbox).
        if (msg->retain && relay::presenceOf(msg->topic).empty()) {
            if (size > 0) publish(c, msg->topic, nullptr, 0, 1, true);
            return;
        }
        std::string from, to, kind;
        if (!relay::parsePeerTopic(msg->topic, from, to, kind)) {
            const std::string who = relay::presenceOf(msg->topic);
            if (!who.empty() && who == currentPeer() &&
                std::string(payload ? payload : "", size) == relay::kOffline)
                emit("Offline", {}, who);
            return;
        }
        if (to != self) return;
        if (kind == relay::kNotify) {
            if (size > relay::kMaxNotifyBytes) return;
            emit("SvrNotify", "(User){" + from + "}(Msg){" + std::string(payload ? payload : "", size) + "}",
                 from);
            return;
        }
        if (size == 0 || from != currentPeer()) return;
        if (kind == relay::kVideo && size <= relay::kMaxVideoBytes) {
            videoSlot.call([&](Impl& i) {
                if (i.videoTable.image)
                    i.videoTable.image(i.videoDev, payload, static_cast<unsigned>(size), 0);
            });
        } else if (kind == relay::kAudio && size <= relay::kMaxAudioBytes) {
            audioOutSlot.call([&](Impl& i) {
                if (i.audioOutTable.play)
                    i.audioOutTable.play(i.audioOutDev, payload, static_cast<unsigned>(size));
            });
        }
    }

    // Registry of open audio-in devices: device number -> object. The record path sends under its
    // lock, so once a device is taken out no record of it is still sending.
    struct AudioIns {
        platform::Mutex mutex;
        std::map<unsigned, Impl*> map GUARDED_BY(mutex);
    };
    static AudioIns& audioIns;

    int sendRecorded(const void* data, unsigned size) EXCLUDES(stateMutex) {
        const std::string p = currentPeer();
        if (p.empty()) return -1;
        return publish(net.load(), relay::peerTopic(self, p, relay::kAudio), data, size, 0) ? 0 : -1;
    }

    void closeVideo() REQUIRES(opMutex) {
        if (!videoOpen) return;
        videoSlot.set(nullptr);
        if (videoTable.close) videoTable.close(videoDev);
        videoOpen = false;
        videoDev = -1;
    }

    void closeAudio() REQUIRES(opMutex) {
        if (audioInOpen) {
            {
                platform::MutexLock lock(audioIns.mutex);
                auto it = audioIns.map.find(micNo);
                if (it != audioIns.map.end() && it->second == this) audioIns.map.erase(it);
            }
            if (audioInTable.close) audioInTable.close(audioInDev);
            audioInOpen = false;
            audioInDev = -1;
        }
        if (audioOutOpen) {
            audioOutSlot.set(nullptr);
            if (audioOutTable.close) audioOutTable.close(audioOutDev);
            audioOutOpen = false;
            audioOutDev = -1;
        }
    }

    bool sessionOpen() REQUIRES(opMutex) EXCLUDES(stateMutex) { return conn && !currentPeer().empty(); }

    bool cancelled() EXCLUDES(stateMutex) {
        platform::MutexLock state(stateMutex);
        return loginCancelled;
    }

    // A client for one attempt: MQTT 5 (retained messages keep their flag), threaded mode (calls of other
    // threads only queue; the loop thread alone touches the socket), the last will "offline".
    mosquitto* newClient(const char* password) const {
        mosquitto* m = mosquitto_new(self.c_str(), true, nullptr);
        if (!m) return nullptr;
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_threaded_set(m, true);
        const std::string presence = relay::presenceTopic(self);
        mosquitto_will_set(m, presence.c_str(), static_cast<int>(std::strlen(relay::kOffline)),
                           relay::kOffline, 1, true);
        if (password && *password) mosquitto_username_pw_set(m, self.c_str(), password);
        return m;
    }

    enum class Attempt { LoggedIn, Refused, Failed, Cancelled };

    // Logs in at one numeric address: the connection is started here and finished by a loop, so nothing
    // blocks beyond `until` or a Cleanup. Failed: `why` says why.
    Attempt tryAddress(const std::string& address, const livemedia::Reconnect& to, const char* password,
                       std::chrono::steady_clock::time_point until, std::string& why)
        EXCLUDES(opMutex, stateMutex) {
        mosquitto* m = newClient(password);
        if (!m) {
            why = mosquitto_strerror(MOSQ_ERR_NOMEM);
            return Attempt::Failed;
        }
        {
            platform::MutexLock state(stateMutex);
            connack = -1;
            dropped = false;
            dropWhy.clear();
        }
        const int rc =
            mosquitto_connect_bind_async(m, address.c_str(), to.port, to.keepAliveSeconds, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            why = failureText(rc, errno);
            mosquitto_destroy(m);
            return Attempt::Failed;
        }
        livemedia::MqttClient* c;
        {
            platform::MutexLock lock(opMutex);
            if (cancelled()) {
                mosquitto_destroy(m);
                return Attempt::Cancelled;
            }
            c = livemedia::mqtt_loop::adopt(m, this, to);
            attempt = c;
        }
        int answer;
        bool gone;
        std::string goneWhy;
        {
            platform::MutexLock state(stateMutex);
            while (connack < 0 && !dropped && !loginCancelled)
                if (!stateChanged.waitUntil(state, until)) break;
            answer = connack;
            gone = dropped;
            goneWhy = dropWhy;
        }
        {
            platform::MutexLock lock(opMutex);
            // Cleanup took the client.
            if (attempt != c) return Attempt::Cancelled;
            attempt = nullptr;
            if (answer == 0) {
                conn = c;
                net.store(c);
                loggingIn = false;
                lookup.reset();
                return Attempt::LoggedIn;
            }
        }
        mosquitto_disconnect(m);
        livemedia::mqtt_loop::release(c);
        if (answer > 0) return Attempt::Refused;
        why = gone ? goneWhy : kNoAnswer;
        return Attempt::Failed;
    }
};

thread_local const CPGCppLive::Impl* CPGCppLive::Impl::inEventOf = nullptr;
CPGCppLive::Impl::AudioIns& CPGCppLive::Impl::audioIns = *new CPGCppLive::Impl::AudioIns;

CPGCppLive::CPGCppLive() : impl_(std::make_unique<Impl>()) {}

CPGCppLive::~CPGCppLive() {
    Cleanup();
}

void CPGCppLive::SetEventProc(IPGCppLiveEvent* receiver) {
    impl_->receiver.store(receiver);
}

unsigned CPGCppLive::InitializeEx(int, const char* user, const char* password, const char* server,
                                  const char*, int, const char* initParam, const char* videoParam,
                                  const char* audioParam) {
    Impl& i = *impl_;
    std::string host;
    int port = 0;
    if (!user || !relay::validId(user) || !splitServer(server, host, port)) return 0;
    if (Impl::inEventOf == &i) return 0;
    std::call_once(g_libInit, [] { mosquitto_lib_init(); });
    const auto deadline = std::chrono::steady_clock::now() + kLoginWait;

    {
        platform::MutexLock lock(i.opMutex);
        if (i.conn || i.loggingIn) return 0;
        i.loggingIn = true;
        i.self = user;
        i.viewId = paramNumber(videoParam, "ViewID", 0);
        i.micNo = paramNumber(audioParam, "MicNo", 0);
        i.speakerNo = paramNumber(audioParam, "SpeakerNo", 0);
        i.extVideoOut = paramNumber(initParam, "VideoOutExtCmp", 0) == 1;
        i.extAudioIn = paramNumber(initParam, "AudioInExternal", 0) == 1;
        i.extAudioOut = paramNumber(initParam, "AudioOutExternal", 0) == 1;
        platform::MutexLock state(i.stateMutex);
        i.peer.clear();
        i.connected = false;
        i.everConnected = false;
        i.connack = -1;
        i.loginCancelled = false;
    }

    // Aside, and shared with the other logins to this relay: a name service that never answers holds
    // neither the login past its deadline nor a Cleanup, and makes no thread per login.
    std::chrono::steady_clock::time_point failedAt;
    {
        platform::MutexLock state(i.stateMutex);
        failedAt = i.failedAt;
    }
    platform::NameLookup lookup = platform::NameCache::process().lookup(host, SOCK_STREAM, failedAt);
    {
        platform::MutexLock lock(i.opMutex);
        i.lookup = lookup;
        if (i.cancelled()) lookup.cancel();
    }
    std::string why;
    std::vector<std::string> addresses;
    if (lookup.wait(deadline))
        addresses = lookup.addresses(&why);
    else
        why = "name look-up of the relay server timed out";

    // Every address in the resolver's order, each with an equal share of the time left. Lost later, the
    // connection is made again by its loop from the name.
    const livemedia::Reconnect to{host, port, kKeepAliveSeconds,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kLoginWait)};
    auto result = Impl::Attempt::Failed;
    for (std::size_t k = 0; k < addresses.size() && result == Impl::Attempt::Failed; ++k) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto until = now + (deadline - now) / static_cast<int>(addresses.size() - k);
        result = i.tryAddress(addresses[k], to, password, until, why);
    }
    if (result == Impl::Attempt::LoggedIn) return 1;
    bool cancelled;
    {
        platform::MutexLock lock(i.opMutex);
        i.loggingIn = false;
        i.lookup.reset();
        cancelled = i.cancelled();
        platform::MutexLock state(i.stateMutex);
        if (result == Impl::Attempt::Failed) i.failedAt = std::chrono::steady_clock::now();
    }
    // A refusal was reported with the relay's answer; a login that Cleanup ended reports nothing.
    if (result == Impl::Attempt::Failed && !cancelled) i.emit("Login", why.empty() ? kNoAnswer : why, {});
    return 0;
}

void CPGCppLive::Cleanup() {
    Impl& i = *impl_;
    livemedia::MqttClient* c;
    std::string self;
    {
        platform::MutexLock lock(i.opMutex);
        if (i.loggingIn) {
            // The login under way gives up at once: its look-up wait and its attempt end here.
            if (i.lookup) i.lookup->cancel();
            {
                platform::MutexLock state(i.stateMutex);
                i.loginCancelled = true;
            }
            i.stateChanged.notifyAll();
        }
        c = i.conn ? i.conn : i.attempt;
        if (!c) return;
        self = i.self;
        i.closeVideo();
        i.closeAudio();
        i.conn = nullptr;
        i.attempt = nullptr;
        i.net.store(nullptr);
        platform::MutexLock state(i.stateMutex);
        i.peer.clear();
        i.connected = false;
    }
    // A clean disconnect sends no last will: say so ourselves. Both go out before the loop lets the
    // client go (an unanswered connection is closed after the loop's flush time).
    mosquitto* m = livemedia::mqtt_loop::handle(c);
    mosquitto_publish(m, nullptr, relay::presenceTopic(self).c_str(),
                      static_cast<int>(std::strlen(relay::kOffline)), relay::kOffline, 1, true);
    mosquitto_disconnect(m);
    livemedia::mqtt_loop::release(c);
}

unsigned CPGCppLive::Start(const char* peer) {
    Impl& i = *impl_;
    if (!peer || !relay::validId(peer)) return 0;
    platform::MutexLock lock(i.opMutex);
    if (!i.conn) return 0;
    const std::string old = i.currentPeer();
    {
        platform::MutexLock state(i.stateMutex);
        if (!i.connected) return 0;
    }
    if (old != peer) {
        i.closeVideo();
        i.closeAudio();
        if (!old.empty()) Impl::subscribe(i.conn, relay::presenceTopic(old), false);
        {
            platform::MutexLock state(i.stateMutex);
            i.peer = peer;
        }
        Impl::subscribe(i.conn, relay::presenceTopic(peer), true);
    }
    return 1;
}

void CPGCppLive::Stop() {
    Impl& i = *impl_;
    platform::MutexLock lock(i.opMutex);
    i.closeVideo();
    i.closeAudio();
    std::string old;
    {
        platform::MutexLock state(i.stateMutex);
        old.swap(i.peer);
    }
    if (i.conn && !old.empty()) Impl::subscribe(i.conn, relay::presenceTopic(old), false);
}

unsigned CPGCppLive::VideoStart() {
    Impl& i = *impl_;
    platform::MutexLock lock(i.opMutex);
    if (!i.sessionOpen()) return 0;
    if (i.videoOpen || !i.extVideoOut) return 1;
    PgDevVideoOutCallback table;
    {
        platform::MutexLock tables(g_tableMutex);
        table = g_videoOut;
    }
    if (!table.open) return 1;
    const int dev = table.open(i.viewId);
    if (dev < 0) return 0;
    i.videoTable = table;
    i.videoDev = dev;
    i.videoOpen = true;
    i.videoSlot.set(&i);
    return 1;
}

void CPGCppLive::VideoStop() {
    platform::MutexLock lock(impl_->opMutex);
    impl_->closeVideo();
}

unsigned CPGCppLive::AudioStart() {
    Impl& i = *impl_;
    platform::MutexLock lock(i.opMutex);
    if (!i.sessionOpen()) return 0;
    PgDevAudioOutCallback outTable;
    PgDevAudioInCallback inTable;
    {
        platform::MutexLock tables(g_tableMutex);
        outTable = g_audioOut;
        inTable = g_audioIn;
    }
    if (!i.audioOutOpen && i.extAudioOut && outTable.open) {
        {
            platform::MutexLock played(g_played.mutex);
            g_played.totals.erase(i.speakerNo);
        }
        const int dev = outTable.open(i.speakerNo, kSampleBits, kSampleRate, kChannels, kPackBytes);
        if (dev >= 0) {
            i.audioOutTable = outTable;
            i.audioOutDev = dev;
            i.audioOutOpen = true;
            i.audioOutSlot.set(&i);
        }
    }
    if (!i.audioInOpen && i.extAudioIn && inTable.open) {
        const int dev = inTable.open(i.micNo, kSampleBits, kSampleRate, kChannels, kPackBytes);
        if (dev >= 0) {
            i.audioInTable = inTable;
            i.audioInDev = dev;
            i.audioInOpen = true;
            platform::MutexLock in(Impl::audioIns.mutex);
            Impl::audioIns.map[i.micNo] = &i;
        }
    }
    return 1;
}

void CPGCppLive::AudioStop() {
    platform::MutexLock lock(impl_->opMutex);
    impl_->closeAudio();
}

unsigned CPGCppLive::SvrRequest(const char* request) {
    Impl& i = *impl_;
    if (!request) return 0;
    const std::string r = request;
    const std::string head = "Forward?(User){", msgKey = "(Msg){";
    if (r.compare(0, head.size(), head) != 0) return 0;
    const auto userEnd = r.find('}', head.size());
    if (userEnd == std::string::npos) return 0;
    const std::string to = r.substr(head.size(), userEnd - head.size());
    if (!relay::validId(to) || r.compare(userEnd + 1, msgKey.size(), msgKey) != 0) return 0;
    const auto msgAt = userEnd + 1 + msgKey.size();
    const auto msgEnd = r.rfind('}');
    if (msgEnd == std::string::npos || msgEnd < msgAt || msgEnd + 1 != r.size()) return 0;
    if (msgEnd - msgAt > relay::kMaxNotifyBytes) return 0;
    platform::MutexLock lock(i.opMutex);
    return i.publish(i.conn, relay::peerTopic(i.self, to, relay::kNotify), r.data() + msgAt, msgEnd - msgAt,
                     1)
               ? 1
               : 0;
}

extern "C" {

void pgDevVideoOutSetCallback(const PgDevVideoOutCallback* table) {
    platform::MutexLock lock(g_tableMutex);
    g_videoOut = table ? *table : PgDevVideoOutCallback{};
}

void pgDevAudioOutSetCallback(const PgDevAudioOutCallback* table) {
    platform::MutexLock lock(g_tableMutex);
    g_audioOut = table ? *table : PgDevAudioOutCallback{};
}

void pgDevAudioInSetCallback(const PgDevAudioInCallback* table) {
    platform::MutexLock lock(g_tableMutex);
    g_audioIn = table ? *table : PgDevAudioInCallback{};
}

int pgDevAudioInRecordProc(unsigned devNo, const void* data, unsigned size, unsigned, unsigned) {
    if (!data || size == 0 || size > relay::kMaxAudioBytes) return -1;
    try {
        auto& ins = CPGCppLive::Impl::audioIns;
        platform::MutexLock lock(ins.mutex);
        auto it = ins.map.find(devNo);
        if (it == ins.map.end()) return -1;
        return it->second->sendRecorded(data, size);
    } catch (...) {
        return -1;
    }
}

void pgDevAudioOutPlayedProc(unsigned devNo, unsigned totalBytes, unsigned) {
    try {
        platform::MutexLock lock(g_played.mutex);
        g_played.totals[devNo] = totalBytes;
    } catch (...) {
    }
}

unsigned pgDevAudioOutPlayedTotal(unsigned devNo) {
    platform::MutexLock lock(g_played.mutex);
    auto it = g_played.totals.find(devNo);
    return it == g_played.totals.end() ? 0 : it->second;
}

}  // extern "C"

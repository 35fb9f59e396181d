// ICE media sessions on libnice. Each session owns a GMainContext run by its own thread: libnice's
// timers, signals and receive callbacks all run there, so the session's loop-side state needs no
// lock. What other threads touch (callbacks, the agent used for sending, the closing flag) sits
// behind the session's mutex, which is never held while a user callback runs.

#include "holepunch/holepunch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <nice/debug.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/log.h"
#include "platform/time.h"

namespace {

// Port used when a server text names none: "host" and "host:" differ, since the first gets 3478
// and the second is refused by parseServerAddr with -2.
constexpr int kDefaultServerPort = 3478;
// How long a stopping session waits for its TURN allocations to be released.
constexpr guint kCloseGraceMs = 2000;

// A server as resolve() leaves it: `ip` is numeric address text and `port` lies in 1..65535, ready
// for libnice.
struct Server {
    std::string ip;  // numeric
    int port = 0;
};

// Declared ahead because RecvTarget points back at a Session.
class Session;

// Per-stream argument of the receive callback.
struct RecvTarget {
    // Raw back pointer. The loop thread holds the Session through its shared_ptr while receive
    // callbacks can run, and run() detaches them before it ends.
    Session* session = nullptr;
    // Handed unchanged to the data callback: PEER_DATA_VIDEO for stream 0, PEER_DATA_AUDIO for
    // stream 1.
    int kind = 0;
};

// One ICE session. create() builds everything on the caller's thread, start() runs run() on a new
// thread, and stop() sets the closing flag and queues onStopRequest, whose close ends the loop and
// so run(). The registry and that thread each hold a shared_ptr.
class Session {
  public:
    // Only stores its arguments; nothing is allocated before create().
    Session(int handle, int mediaType) : handle_(handle), mediaType_(mediaType) {}
    // Releases whatever run() did not. The context and loop are made unconditionally in create(),
    // but agent_ may be null when the agent could not be made.
    ~Session() {
        if (agent_) g_object_unref(agent_);  // only when the loop thread never ran
        if (loop_) g_main_loop_unref(loop_);
        if (ctx_) g_main_context_unref(ctx_);
    }
    // Not copyable: GLib sources and signals hold `this`, and libnice holds &recvTargets_[i], so
    // the object must keep its address.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Caller's thread: the context, the agent and its streams. False (logged) on failure.
    bool create(const holepunch::Settings& settings);
    // Starts the loop thread; `self` keeps the session alive while it runs.
    void start(std::shared_ptr<Session> self, std::string stun, std::string turn, std::string turnUser,
               std::string turnPwd);
    // Any thread. Blocks until the loop thread ends, unless called on that thread.
    void stop();

    // Under mu_ so report() on the loop thread reads callback and user as one pair.
    void setCallbacks(IceStateCallBack cb, void* user) {
        std::lock_guard lock(mu_);
        stateCb_ = cb;
        stateUser_ = user;
    }
    // Under mu_ for onRecv, which copies both fields before calling out.
    void setRecv(PeerDataCallBack cb, void* user) {
        std::lock_guard lock(mu_);
        dataCb_ = cb;
        dataUser_ = user;
    }
    void queueRemoteSdp(std::string sdp);
    void send(int kind, const char* data, int len);
    int selectedPairTypes(int kind, std::string* localType, std::string* remoteType);

  private:
    void run(std::string stun, std::string turn, std::string turnUser, std::string turnPwd);
    void beginGathering(const std::string& stunText, const std::string& turnText, const std::string& turnUser,
                        const std::string& turnPwd);
    void report(int state, const std::string* sdp);
    void fail(int state, const char* why);
    void applyRemoteSdp(const std::string& sdp);
    // Stream id for a kind; 0 means none. With media type 1, PEER_DATA_AUDIO gives 0, so audio is
    // dropped. create() refuses 0 as a real stream id, so the value is unambiguous.
    guint streamFor(int kind) const {
        if (kind == PEER_DATA_VIDEO) return streams_[0];
        if (kind == PEER_DATA_AUDIO && mediaType_ == 2) return streams_[1];
        return 0;
    }
    // Media type 1 has only "video"; type 2 adds "audio".
    int streamCount() const { return mediaType_ == 2 ? 2 : 1; }
    // Locked read: stop() sets the flag from another thread.
    bool closing() {
        std::lock_guard lock(mu_);
        return closing_;
    }

    // C trampolines for GLib. Each gets `this` (or a RecvTarget for onRecv) as user data and runs
    // on the loop thread.
    static void onGatheringDone(NiceAgent* agent, guint streamId, gpointer data);
    static void onComponentState(NiceAgent* agent, guint streamId, guint componentId, guint state,
                                 gpointer data);
    static void onRecv(NiceAgent* agent, guint streamId, guint componentId, guint len, gchar* buf,
                       gpointer data);
    static gboolean onNegotiationTimeout(gpointer data);
    static gboolean onRemoteSdp(gpointer data);
    static gboolean onStopRequest(gpointer data);
    static void onClosed(GObject* source, GAsyncResult* result, gpointer data);
    static gboolean onCloseGraceOver(gpointer data);

    const int handle_;
    const int mediaType_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    NiceAgent* agent_ = nullptr;  // the session's own reference, dropped by the loop thread at its end
    // libnice ids, index 0 video and index 1 audio; index 1 stays 0 for media type 1.
    guint streams_[2] = {0, 0};
    // Fixed members because their addresses are the receive callbacks' user data.
    RecvTarget recvTargets_[2];
    // Copied from the settings in create(), so a later setMustTrun() leaves a running session
    // unchanged.
    bool forceRelay_ = false;
    std::chrono::milliseconds negotiationTimeout_{30000};
    // Joined by stop(), or detached when stop() runs on this very thread.
    std::thread thread_;

    // Guarded by mu_.
    std::mutex mu_;
    IceStateCallBack stateCb_ = nullptr;
    void* stateUser_ = nullptr;
    PeerDataCallBack dataCb_ = nullptr;
    void* dataUser_ = nullptr;
    bool closing_ = false;
    // Set at the end of create() and cleared by run() once the loop has ended. Senders take their
    // own reference under mu_, so the agent outlives their call.
    NiceAgent* sendAgent_ = nullptr;  // null once closing
    std::vector<std::string> inbox_;  // remote SDPs not yet taken by the loop
    // Failed nice_agent_send calls, logged when the thread ends.
    std::uint64_t unsent_ = 0;

    // Loop thread only.
    std::vector<bool> gathered_;
    // Latched once every stream has gathered, so repeated gathering-done signals are ignored.
    bool allGathered_ = false;
    // Set when every component is ready; it decides between state 6 and state 7 on a later
    // failure.
    bool ready_ = false;
    bool finished_ = false;  // a failure state was reported
    // Makes a second onStopRequest a no-op.
    bool closeStarted_ = false;
    // A remote SDP that came before gathering finished. Only the latest is kept, and it is applied
    // by onGatheringDone.
    std::optional<std::string> pendingRemoteSdp_;
    // Owned reference, released by run() after the loop. fail() and onComponentState only destroy
    // the source.
    GSource* negotiationTimer_ = nullptr;
};

struct Registry {
    std::mutex mu;
    std::map<int, std::shared_ptr<Session>> sessions;
    // Wraps from INT_MAX to 1, so 0, the failure return of reqMediaTalk, is never handed out.
    int nextHandle = 1;
    holepunch::Settings settings;
};

Registry& registry() {
    // Never destroyed: session threads may still run while the process exits.
    static Registry* r = new Registry;
    return *r;
}

// Returns a copy of the shared_ptr, so the session stays alive for the caller's use even if
// stopMediaTalk erases it meanwhile.
std::shared_ptr<Session> findSession(int handle) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.sessions.find(handle);
    return it == r.sessions.end() ? nullptr : it->second;
}

// libnice's own log lines may carry credentials and candidate details: debug output stays off and
// only its warnings and worse reach our log (as faults).
void onGlibLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    // Messages, info and debug are dropped; only warnings and worse pass.
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        ZV_LOG_ERROR("%s: %s", domain ? domain : "glib", message ? message : "");
}

// std::call_once, so sessions starting at the same time set this up exactly once.
void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Class initialisation reads NICE_DEBUG; disabling afterwards wins over it.
        g_type_class_unref(g_type_class_ref(NICE_TYPE_AGENT));
        nice_debug_disable(TRUE);
        const auto levels =
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
        // One handler per log domain, because g_log_set_handler takes a single domain.
        for (const char* domain : {"libnice", "libnice-stun", "libnice-socket", "libnice-pseudotcp"})
            g_log_set_handler(domain, levels, onGlibLog, nullptr);
    });
}

// Numeric address of a host name; empty when it cannot be resolved. IPv4 preferred.
std::string resolve(const std::string& host) {
    // Both families are asked for; SOCK_DGRAM keeps one result per address instead of one per
    // socket type.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
    // Starts with the first result and switches to the first IPv4 one if any exists; a name
    // answering [IPv6, IPv4] yields the IPv4 text.
    const addrinfo* pick = res;
    for (const addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    }
    // INET6_ADDRSTRLEN is large enough for either family.
    char text[INET6_ADDRSTRLEN] = {};
    const void* src =
        pick->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(pick->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(pick->ai_addr)->sin6_addr);
    std::string out;
    // On inet_ntop failure `out` stays empty, and callers treat that as an unresolved name.
    if (inet_ntop(pick->ai_family, src, text, sizeof text)) out = text;
    freeaddrinfo(res);
    return out;
}

// The server of a "host[:port]" text, resolved; nullopt when the text is empty or unusable (logged).
std::optional<Server> serverFrom(const std::string& text, const char* what, int handle) {
    std::string host;
    int port = 0;
    int rc = holepunch::parseServerAddr(text, &host, &port);
    if (rc == -1) return std::nullopt;
    if (rc != 0) {
        ZV_LOG_ERROR("session %d: %s server address has a bad port, not used", handle, what);
        return std::nullopt;
    }
    std::string ip = resolve(host);
    if (ip.empty()) {
        ZV_LOG_ERROR("session %d: %s server %s cannot be resolved, not used", handle, what, host.c_str());
        return std::nullopt;
    }
    return Server{ip, port};
}

// Caller's thread. On any false, the partly built context, loop and agent are left for the
// destructor.
bool Session::create(const holepunch::Settings& settings) {
    forceRelay_ = settings.forceRelay;
    negotiationTimeout_ = settings.negotiationTimeout;
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // With consent freshness, libnice can fail a component after it was ready, and
    // onComponentState reports that as state 7.
    agent_ = nice_agent_new_full(ctx_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    if (!agent_) {
        ZV_LOG_ERROR("session %d: ICE agent cannot be created", handle_);
        return false;
    }
    // The client starts the checks; UPnP and ICE-TCP are never used.
    g_object_set(G_OBJECT(agent_), "controlling-mode", FALSE, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp",
                 TRUE, "force-relay", forceRelay_ ? TRUE : FALSE, nullptr);

    // Counts restriction entries that parsed as addresses.
    int added = 0;
    for (const auto& text : settings.localAddresses) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (!nice_address_set_from_string(&addr, text.c_str())) {
            ZV_LOG_ERROR("session %d: local address %s is not an address, skipped", handle_, text.c_str());
            continue;
        }
        nice_agent_add_local_address(agent_, &addr);
        ++added;
    }
    // A restriction that names no usable address must not fall back to every address.
    if (!settings.localAddresses.empty() && added == 0) {
        ZV_LOG_ERROR("session %d: no usable local address in the restriction", handle_);
        return false;
    }

    // Index i gives both the stream name and the kind the receiver sees.
    static const char* kNames[2] = {"video", "audio"};
    static const int kKinds[2] = {PEER_DATA_VIDEO, PEER_DATA_AUDIO};
    for (int i = 0; i < streamCount(); ++i) {
        // One component per stream; component id 1 is used everywhere below.
        streams_[i] = nice_agent_add_stream(agent_, 1);
        if (streams_[i] == 0 || !nice_agent_set_stream_name(agent_, streams_[i], kNames[i])) {
            ZV_LOG_ERROR("session %d: ICE stream %s cannot be added", handle_, kNames[i]);
            return false;
        }
        // The pointer stays valid because the Session never moves.
        recvTargets_[i] = RecvTarget{this, kKinds[i]};
        // Always attached, so that received packets are taken off the sockets even without a receiver.
        nice_agent_attach_recv(agent_, streams_[i], 1, ctx_, &Session::onRecv, &recvTargets_[i]);
    }
    // One flag per stream, filled in by onGatheringDone.
    gathered_.assign(streamCount(), false);
    // `this` is the data for both handlers, which lets run() disconnect them with one call by
    // data.
    g_signal_connect(G_OBJECT(agent_), "candidate-gathering-done", G_CALLBACK(&Session::onGatheringDone),
                     this);
    g_signal_connect(G_OBJECT(agent_), "component-state-changed", G_CALLBACK(&Session::onComponentState),
                     this);
    // From here on send() and selectedPairTypes() can reach the agent.
    sendAgent_ = agent_;
    return true;
}

void Session::start(std::shared_ptr<Session> self, std::string stun, std::string turn, std::string turnUser,
                    std::string turnPwd) {
    // Under the lock: the loop thread takes it before any callback, so a stop from inside a callback
    // sees the finished handle.
    std::lock_guard lock(mu_);
    // The lambda owns a shared_ptr copy, so the Session lives until run() returns even after
    // stopMediaTalk drops the registry's copy. The server strings are moved into the thread.
    thread_ = std::thread([self = std::move(self), stun = std::move(stun), turn = std::move(turn),
                           turnUser = std::move(turnUser), turnPwd = std::move(turnPwd)]() mutable {
        self->run(std::move(stun), std::move(turn), std::move(turnUser), std::move(turnPwd));
    });
}

void Session::run(std::string stun, std::string turn, std::string turnUser, std::string turnPwd) {
    ZV_LOG_INFO("session %d: ICE thread started, thread id %d", handle_, platform::getCurrentThreadId());
    // Makes ctx_ this thread's default context, so GIO work started here dispatches on this loop.
    g_main_context_push_thread_default(ctx_);

    // Counts from thread start: with the 30000 ms default, a session not ready 30 s later fails
    // with state 6.
    negotiationTimer_ = g_timeout_source_new(static_cast<guint>(negotiationTimeout_.count()));
    g_source_set_callback(negotiationTimer_, &Session::onNegotiationTimeout, this, nullptr);
    g_source_attach(negotiationTimer_, ctx_);

    // A stop that came before the thread ran skips gathering, and the loop runs only until the
    // queued close quits it.
    if (!closing()) beginGathering(stun, turn, turnUser, turnPwd);
    // Credentials are not needed any more.
    std::fill(turnPwd.begin(), turnPwd.end(), '\0');

    // Blocks until onClosed or onCloseGraceOver quits the loop.
    g_main_loop_run(loop_);

    // Teardown order: timer, receive callbacks, signals, then the shared pointer cleared under
    // mu_, and only then the session's agent reference is dropped.
    if (negotiationTimer_) {
        g_source_destroy(negotiationTimer_);
        g_source_unref(negotiationTimer_);
        negotiationTimer_ = nullptr;
    }
    for (int i = 0; i < streamCount(); ++i)
        nice_agent_attach_recv(agent_, streams_[i], 1, ctx_, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent_, this);
    std::uint64_t unsent;
    {
        std::lock_guard lock(mu_);
        // No new sender can get the agent after this; a send already under way holds its own
        // reference.
        sendAgent_ = nullptr;
        unsent = unsent_;
    }
    g_object_unref(agent_);
    agent_ = nullptr;
    // Pairs with the push at the start of run().
    g_main_context_pop_thread_default(ctx_);
    ZV_LOG_INFO("session %d: ICE thread ended (%llu packets not sent before the path was ready)", handle_,
                static_cast<unsigned long long>(unsent));
}

void Session::beginGathering(const std::string& stunText, const std::string& turnText,
                             const std::string& turnUser, const std::string& turnPwd) {
    // Both server names are resolved here, on the loop thread, not on the caller's thread.
    if (auto stun = serverFrom(stunText, "STUN", handle_)) {
        g_object_set(G_OBJECT(agent_), "stun-server", stun->ip.c_str(), "stun-server-port",
                     static_cast<guint>(stun->port), nullptr);
        ZV_LOG_INFO("session %d: STUN server %s:%d", handle_, stun->ip.c_str(), stun->port);
    }
    if (auto turn = serverFrom(turnText, "TURN", handle_)) {
        // The same TURN UDP server and credentials are set for component 1 of each stream.
        for (int i = 0; i < streamCount(); ++i)
            nice_agent_set_relay_info(agent_, streams_[i], 1, turn->ip.c_str(),
                                      static_cast<guint>(turn->port), turnUser.c_str(), turnPwd.c_str(),
                                      NICE_RELAY_TYPE_TURN_UDP);
        ZV_LOG_INFO("session %d: TURN server %s:%d%s", handle_, turn->ip.c_str(), turn->port,
                    forceRelay_ ? ", relay forced" : "");
    } else if (forceRelay_) {
        ZV_LOG_ERROR("session %d: relay forced but no TURN server is usable", handle_);
    }

    // Reported before gathering: libnice may finish gathering host candidates inside the call.
    report(ICE_STATE_INIT_SUCCESS, nullptr);
    // A failed start on any stream fails the whole session with state 2. Once finished_ is set,
    // later gathering reports nothing.
    for (int i = 0; i < streamCount(); ++i) {
        if (!nice_agent_gather_candidates(agent_, streams_[i])) {
            fail(ICE_STATE_INIT_FAIL, "candidate gathering cannot start");
            return;
        }
    }
}

// The callback is copied under mu_ and called without it, so the callback may call back into the
// library, stopMediaTalk included.
void Session::report(int state, const std::string* sdp) {
    IceStateCallBack cb;
    void* user;
    {
        std::lock_guard lock(mu_);
        // After stop() no state reaches the caller.
        if (closing_) return;
        cb = stateCb_;
        user = stateUser_;
    }
    if (!cb) return;
    // The copy gives the callee a writable char* without touching the caller's string. It dies on
    // return, which is why the text is only valid during the call.
    std::string copy = sdp ? *sdp : std::string();
    cb(state, user, sdp ? copy.data() : nullptr, static_cast<int>(copy.size()));
}

// Only the first failure is reported: a time-out after failed checks is silent.
void Session::fail(int state, const char* why) {
    if (finished_) return;
    finished_ = true;
    // Destroyed so it cannot fire later. The pointer stays set for run() to release its reference.
    if (negotiationTimer_) g_source_destroy(negotiationTimer_);
    ZV_LOG_INFO("session %d: state %d, %s", handle_, state, why);
    report(state, nullptr);
}

// Proceeds only when every stream is done. With media type 2, video finishing first returns early,
// and audio finishing completes the set.
void Session::onGatheringDone(NiceAgent*, guint streamId, gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (s->allGathered_) return;
    for (int i = 0; i < s->streamCount(); ++i)
        if (s->streams_[i] == streamId) s->gathered_[i] = true;
    for (bool g : s->gathered_)
        if (!g) return;
    s->allGathered_ = true;
    // allGathered_ is set first even when finished or closing, so queued SDPs are no longer
    // parked.
    if (s->finished_ || s->closing()) return;

    int total = 0;
    for (int i = 0; i < s->streamCount(); ++i) {
        GSList* cands = nice_agent_get_local_candidates(s->agent_, s->streams_[i], 1);
        int usable = 0;
        for (GSList* c = cands; c; c = c->next) {
            auto* cand = static_cast<NiceCandidate*>(c->data);
            // With relay forced, only relayed candidates count: a stream with host and srflx
            // candidates only gives 0 and state 2.
            if (!s->forceRelay_ || cand->type == NICE_CANDIDATE_TYPE_RELAYED) ++usable;
        }
        g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        if (usable == 0) {
            s->fail(ICE_STATE_INIT_FAIL,
                    s->forceRelay_ ? "no relay candidate (TURN allocation failed)" : "no local candidate");
            return;
        }
        total += usable;
    }
    gchar* raw = nice_agent_generate_local_sdp(s->agent_);
    if (!raw) {
        s->fail(ICE_STATE_INIT_FAIL, "local SDP cannot be written");
        return;
    }
    std::string sdp(raw);
    g_free(raw);
    ZV_LOG_INFO("session %d: gathering done, %d candidates, local SDP of %zu bytes", s->handle_, total,
                sdp.size());
    // The local SDP is reported before any parked remote SDP is applied.
    s->report(ICE_STATE_GET_SDP_SUCCESS, &sdp);
    if (s->pendingRemoteSdp_) {
        std::string remote = std::move(*s->pendingRemoteSdp_);
        s->pendingRemoteSdp_.reset();
        s->applyRemoteSdp(remote);
    }
}

// A failure on any component ends the session. The code reported depends on whether ready_ was
// already set.
void Session::onComponentState(NiceAgent*, guint streamId, guint, guint state, gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (s->finished_ || s->closing()) return;
    if (state == NICE_COMPONENT_STATE_FAILED) {
        if (s->ready_)
            s->fail(ICE_HEAT_BEAT_TIMEOUT, "consent lost after ready");
        else
            s->fail(ICE_NEGO_FAIL, "connectivity checks failed");
        return;
    }
    // Ready needs component 1 of every stream ready: video ready while audio is still connecting
    // waits for audio's own signal.
    if (state != NICE_COMPONENT_STATE_READY || s->ready_) return;
    for (int i = 0; i < s->streamCount(); ++i)
        if (nice_agent_get_component_state(s->agent_, s->streams_[i], 1) != NICE_COMPONENT_STATE_READY)
            return;
    s->ready_ = true;
    // Once ready, only a later component failure (state 7) can end the session.
    if (s->negotiationTimer_) g_source_destroy(s->negotiationTimer_);
    std::string local, remote;
    // The result is ignored; the strings stay empty when no pair is selected.
    s->selectedPairTypes(PEER_DATA_VIDEO, &local, &remote);
    ZV_LOG_INFO("session %d: ICE ready (stream %u last), video pair %s -> %s", s->handle_, streamId,
                local.c_str(), remote.c_str());
    s->report(ICE_NEGO_SUCCESS, nullptr);
}

// One-shot. If the session is already ready, or fail() has already run, nothing more is reported.
gboolean Session::onNegotiationTimeout(gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (!s->ready_) s->fail(ICE_NEGO_FAIL, "negotiation time-out");
    return G_SOURCE_REMOVE;
}

// The RecvTarget supplies both the session and the kind. The callback is copied under mu_ and
// called outside it.
void Session::onRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* target = static_cast<RecvTarget*>(data);
    Session* s = target->session;
    PeerDataCallBack cb;
    void* user;
    {
        std::lock_guard lock(s->mu_);
        if (s->closing_) return;
        cb = s->dataCb_;
        user = s->dataUser_;
    }
    // The INT_MAX check keeps the cast to int from going negative.
    if (cb && buf && len > 0 && len <= INT_MAX) cb(buf, static_cast<int>(len), target->kind, user);
}

// Any thread. Each call queues its own idle source; the first to run drains the whole inbox, and
// later ones find it empty.
void Session::queueRemoteSdp(std::string sdp) {
    // The text goes through our own lock (not only through GLib's queue) and is applied on the loop,
    // never nested inside a running callback of this session.
    {
        std::lock_guard lock(mu_);
        if (closing_) return;
        inbox_.push_back(std::move(sdp));
    }
    GSource* src = g_idle_source_new();
    g_source_set_callback(src, &Session::onRemoteSdp, this, nullptr);
    g_source_attach(src, ctx_);
    // After attach the context holds its own reference to the source.
    g_source_unref(src);
}

// The inbox is swapped out under mu_; the SDPs are parsed outside the lock.
gboolean Session::onRemoteSdp(gpointer data) {
    auto* s = static_cast<Session*>(data);
    std::vector<std::string> texts;
    {
        std::lock_guard lock(s->mu_);
        if (s->closing_) return G_SOURCE_REMOVE;
        texts.swap(s->inbox_);
    }
    for (auto& text : texts) {
        if (s->finished_) break;
        // Before gathering is done each text overwrites the parked one: two SDPs sent early leave
        // only the second.
        if (!s->allGathered_)
            s->pendingRemoteSdp_ = std::move(text);
        else
            s->applyRemoteSdp(text);
    }
    return G_SOURCE_REMOVE;
}

// nice_agent_parse_remote_sdp returns the number of remote candidates taken, or a negative value
// when the text is refused.
void Session::applyRemoteSdp(const std::string& sdp) {
    int n = nice_agent_parse_remote_sdp(agent_, sdp.c_str());
    if (n < 0) {
        fail(ICE_NEGO_FAIL, "remote SDP refused");
        return;
    }
    if (n == 0) {
        // Nothing to check against; the negotiation time-out ends the session unless a check arrives.
        ZV_LOG_INFO("session %d: remote SDP names no candidate", handle_);
        return;
    }
    ZV_LOG_INFO("session %d: remote SDP taken, %d candidates", handle_, n);
}

// Any thread. A kind with no stream is dropped silently and is not counted as unsent.
void Session::send(int kind, const char* data, int len) {
    NiceAgent* agent;
    guint stream = streamFor(kind);
    if (stream == 0) return;
    {
        std::lock_guard lock(mu_);
        if (closing_ || !sendAgent_) return;
        // The agent reference is taken under mu_ and the send runs without the lock, so a slow
        // socket does not block the loop thread's use of mu_.
        agent = static_cast<NiceAgent*>(g_object_ref(sendAgent_));
    }
    int sent = nice_agent_send(agent, stream, 1, static_cast<guint>(len), data);
    g_object_unref(agent);
    // Only negative results are counted.
    if (sent < 0) {
        std::lock_guard lock(mu_);
        ++unsent_;
    }
}

// Returns -1 for a kind without a stream or once run() has cleared sendAgent_, and -2 while no
// pair is selected. It is also called from the loop thread in onComponentState, where mu_ is free.
int Session::selectedPairTypes(int kind, std::string* localType, std::string* remoteType) {
    guint stream = streamFor(kind);
    if (stream == 0) return -1;
    NiceAgent* agent;
    {
        std::lock_guard lock(mu_);
        if (!sendAgent_) return -1;
        agent = static_cast<NiceAgent*>(g_object_ref(sendAgent_));
    }
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    int rc = -2;
    if (nice_agent_get_selected_pair(agent, stream, 1, &local, &remote) && local && remote) {
        if (localType) *localType = nice_candidate_type_to_string(local->type);
        if (remoteType) *remoteType = nice_candidate_type_to_string(remote->type);
        rc = 0;
    }
    g_object_unref(agent);
    return rc;
}

// Setting closing_ first stops report(), onRecv and queueRemoteSdp at once, before the loop has
// even seen the request.
void Session::stop() {
    std::thread::id loopThread;
    {
        std::lock_guard lock(mu_);
        closing_ = true;
        // Read under mu_, which start() holds while assigning thread_, so the id is the real
        // thread's.
        loopThread = thread_.get_id();
    }
    // The close runs on the loop thread, which alone touches agent_.
    GSource* src = g_idle_source_new();
    g_source_set_callback(src, &Session::onStopRequest, this, nullptr);
    g_source_attach(src, ctx_);
    g_source_unref(src);
    // Joining its own thread would deadlock, so it detaches instead; the thread's shared_ptr keeps
    // the session alive.
    if (std::this_thread::get_id() == loopThread) {
        // Inside one of our own callbacks: the loop ends after it returns; the thread holds the session.
        thread_.detach();
        return;
    }
    // Waits up to about kCloseGraceMs plus the current callback; after that no callback of this
    // session runs.
    if (thread_.joinable()) thread_.join();
}

// Runs on the loop thread; the closeStarted_ flag keeps a repeated request from starting a second
// close.
gboolean Session::onStopRequest(gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (s->closeStarted_) return G_SOURCE_REMOVE;
    s->closeStarted_ = true;
    // Release TURN allocations before the sockets go; do not wait long for a server that is gone.
    nice_agent_close_async(s->agent_, &Session::onClosed, s);
    // Whichever ends first, the close or the 2000 ms grace, quits the loop. Once quit the loop is
    // never run again, so the other never fires.
    GSource* grace = g_timeout_source_new(kCloseGraceMs);
    g_source_set_callback(grace, &Session::onCloseGraceOver, s, nullptr);
    g_source_attach(grace, s->ctx_);
    g_source_unref(grace);
    return G_SOURCE_REMOVE;
}

void Session::onClosed(GObject*, GAsyncResult*, gpointer data) {
    g_main_loop_quit(static_cast<Session*>(data)->loop_);
}

gboolean Session::onCloseGraceOver(gpointer data) {
    auto* s = static_cast<Session*>(data);
    ZV_LOG_INFO("session %d: relay release not confirmed in time", s->handle_);
    g_main_loop_quit(s->loop_);
    return G_SOURCE_REMOVE;
}

// Null and "" both become empty, and either one means "not used".
std::string textOf(const char* p) {
    return p ? std::string(p) : std::string();
}

}  // namespace

// Affects only sessions created afterwards; nothing here turns it back off except setSettings.
void setMustTrun() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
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
        std::lock_guard lock(r.mu);
        // A snapshot: setSettings during the start does not change this session.
        settings = r.settings;
        // Skips handles still in use: after a wrap, with handle 1 still live, the next session
        // gets 2.
        do {
            handle = r.nextHandle;
            r.nextHandle = r.nextHandle == INT_MAX ? 1 : r.nextHandle + 1;
        } while (r.sessions.count(handle));
    }
    auto s = std::make_shared<Session>(handle, mediaType);
    // On failure the only shared_ptr dies here, and the destructor frees what create() made.
    if (!s->create(settings)) return 0;
    // Set before start(), so the first state report cannot be missed. That state may reach the
    // callback before this function has returned the handle.
    s->setCallbacks(cb, user);
    ZV_LOG_INFO("reqMediaTalk: session %d, media type %d", handle, mediaType);
    // Reachable by handle only once its thread exists.
    s->start(s, textOf(stunServerAddr), textOf(turnServerAddr), textOf(turnServerUser),
             textOf(turnServerPassword));
    {
        std::lock_guard lock(r.mu);
        r.sessions[handle] = s;
    }
    return handle;
}

void setRecvDataCallBack(int handle, PeerDataCallBack cb, void* user) {
    if (auto s = findSession(handle)) s->setRecv(cb, user);
}

// Copies at once, so the caller's buffer need not outlive the call.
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
    // Stops at len or at the first NUL. A CR is dropped only before an LF: "a\r\nb" with len 4
    // becomes "a\nb", while a lone CR is kept.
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

// Erased under the lock first, so a second stop or a concurrent look-up finds nothing. stop() runs
// outside the lock because it may wait for the loop thread.
void stopMediaTalk(int handle) {
    std::shared_ptr<Session> s;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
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

// Read at each reqMediaTalk; running sessions are unaffected.
void setSettings(const Settings& s) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.settings = s;
}

Settings settings() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    return r.settings;
}

// "[::1]:5349" gives "::1" and 5349. A text with two or more colons and no brackets, like "::1",
// is a whole host on port 3478. "h:" and "h:70000" give -2, and "[]" gives -1.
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
        // At most five digits also keeps std::stoi from overflowing before the range check.
        if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return -2;
        value = std::stoi(p);
        if (value < 1 || value > 65535) return -2;
    }
    if (host) *host = h;
    if (port) *port = value;
    return 0;
}

// Works line by line on LF. "a=ice-pwd:xyz\r\n" becomes "a=ice-pwd:***\r\n"; other lines are
// copied unchanged, and a final line without LF gets none.
std::string redactSdp(const std::string& sdp) {
    static const std::string kKey = "a=ice-pwd:";
    std::string out;
    out.reserve(sdp.size());
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t end = sdp.find('\n', pos);
        if (end == std::string::npos) end = sdp.size();
        std::string_view line(sdp.data() + pos, end - pos);
        if (line.substr(0, kKey.size()) == kKey) {
            out += kKey;
            out += "***";
            if (!line.empty() && line.back() == '\r') out += '\r';
        } else {
            out.append(line);
        }
        if (end < sdp.size()) out += '\n';
        // Going one past the last LF ends the loop without adding an empty line.
        pos = end + 1;
    }
    return out;
}

// -1 both for an unknown handle and for the session's own -1 cases.
int selectedPairTypes(int handle, int kind, std::string* localType, std::string* remoteType) {
    auto s = findSession(handle);
    return s ? s->selectedPairTypes(kind, localType, remoteType) : -1;
}

// Counts handles in the table, so a session being stopped has already left the count.
int sessionCount() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    return static_cast<int>(r.sessions.size());
}

}  // namespace holepunch

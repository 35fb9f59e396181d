/*
 * Runs one ICE negotiation with a libnice agent whose streams (video, then audio, one component
 * each) all live on a single Loop's context and thread. create builds the agent on the loop and
 * waits; start posts begin, which arms the negotiation timer, waits briefly for server look-ups
 * and gathers; the agent's signals then report the local SDP, apply queued remote SDP and report
 * readiness or failure. Other threads send through sendBatch, which prefers a duplicated UDP
 * socket of the selected pair (paths_ under pathMu_) and falls back to the agent taken from
 * sendAgent_ under mu_. stop sets closing_, drops the direct paths and posts beginClose; finish
 * releases everything and wakes a waiting stop.
 */
#include "session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/log.h"
#include "platform/redact.h"

namespace holepunch {
namespace {

// How long a stopping session waits for its TURN allocations to be released.
constexpr guint kCloseGraceMs = 2000;
// How often a session waiting for its server names looks at their look-ups.
constexpr guint kNamesCheckMs = 20;
// Largest payload a UDP datagram can carry.
constexpr int kMaxPacket = 65507;

using Holder = std::shared_ptr<Session>;

// Destroy notify of every source made by attach: deleting the heap shared_ptr drops the reference
// that kept the session alive while the source could still fire.
void freeHolder(gpointer data) {
    delete static_cast<Holder*>(data);
}

}  // namespace

// The agent is not made here; build does that on the loop thread.
Session::Session(int handle, int mediaType, Loop& loop)
    : handle_(handle), mediaType_(mediaType), loop_(loop) {}

// If finish already ran, the paths are empty and pathsEnded_ is set, so nothing is closed twice.
Session::~Session() {
    dropPaths();
}

// Each source gets its own Holder as user data, so its callback reads the session through
// **Holder; sources_ keeps a second reference so finish can destroy sources that never fired.
GSource* Session::attach(GSource* src, GSourceFunc fn) {
    g_source_set_callback(src, fn, new Holder(shared_from_this()), &freeHolder);
    g_source_attach(src, loop_.context());
    sources_.push_back(src);  // our reference, dropped by finish()
    return src;
}

// build runs on the loop thread and this call blocks until it ends, so the agent is created and
// its signals connected in the loop's context; a failed build is undone there by finish.
bool Session::create(const Settings& settings, Servers servers) {
    bool ok = false;
    loop_.runAndWait([&] {
        ok = build(settings);
        if (ok) {
            // The look-up deadline counts from creation, not from start, so a late start leaves
            // less or no waiting time.
            namesDue_ = std::chrono::steady_clock::now() + settings.serverNameWait;
            servers_ = std::move(servers);
        } else {
            finish();
        }
    });
    // Wipes whatever password text the parameter still holds, which is all of it when build failed
    // and servers was never moved.
    std::fill(servers.turnPwd.begin(), servers.turnPwd.end(), '\0');
    return ok;
}

// Runs on the loop thread; returns false after logging, leaving create to call finish on the
// partly built agent.
bool Session::build(const Settings& settings) {
    forceRelay_ = settings.forceRelay;
    negotiationTimeout_ = settings.negotiationTimeout;
    agent_ =
        nice_agent_new_full(loop_.context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    if (!agent_) {
        ZV_LOG_ERROR("session %d: ICE agent cannot be created", handle_);
        return false;
    }
    // The client starts the checks; UPnP and ICE-TCP are never used.
    g_object_set(G_OBJECT(agent_), "controlling-mode", FALSE, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp",
                 TRUE, "force-relay", forceRelay_ ? TRUE : FALSE, nullptr);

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

    // Index 0 is video and index 1 audio; these tables, streams_, recvTargets_ and paths_ all use
    // that same position.
    static const char* kNames[2] = {"video", "audio"};
    static const int kKinds[2] = {PEER_DATA_VIDEO, PEER_DATA_AUDIO};
    for (int i = 0; i < streamCount(); ++i) {
        // One component per stream; an id of 0 means the stream was not added.
        streams_[i] = nice_agent_add_stream(agent_, 1);
        if (streams_[i] == 0 || !nice_agent_set_stream_name(agent_, streams_[i], kNames[i])) {
            ZV_LOG_ERROR("session %d: ICE stream %s cannot be added", handle_, kNames[i]);
            return false;
        }
        // User data for onRecv: a raw pointer to this plus the kind handed to the data callback;
        // finish detaches the receivers before the agent goes.
        recvTargets_[i] = RecvTarget{this, kKinds[i]};
        // Always attached, so that received packets are taken off the sockets even without a receiver.
        nice_agent_attach_recv(agent_, streams_[i], 1, loop_.context(), &Session::onRecv, &recvTargets_[i]);
    }
    // One flag per stream, set by onGatheringDone; all must be true before the local SDP is
    // produced.
    gathered_.assign(streamCount(), false);
    // Handlers get a raw this; finish disconnects every handler with this as data before releasing
    // the agent.
    g_signal_connect(G_OBJECT(agent_), "candidate-gathering-done", G_CALLBACK(&Session::onGatheringDone),
                     this);
    g_signal_connect(G_OBJECT(agent_), "component-state-changed", G_CALLBACK(&Session::onComponentState),
                     this);
    g_signal_connect(G_OBJECT(agent_), "new-selected-pair", G_CALLBACK(&Session::onNewPair), this);

    // Published under mu_ because sending threads read sendAgent_, while agent_ is used only by
    // code running on the loop.
    platform::MutexLock lock(mu_);
    sendAgent_ = agent_;
    return true;
}

// The captured shared_ptr keeps the session alive until begin has run, even if the caller drops
// its own.
void Session::start() {
    loop_.post([self = shared_from_this()] { self->begin(); });
}

// g_timeout_source_new takes milliseconds, so negotiationTimeout_.count() is used as milliseconds;
// a 10000 count fails the session after ten seconds unless it became ready or was released first.
void Session::begin() {
    if (released_ || closing()) return;
    negotiationTimer_ = attach(g_timeout_source_new(static_cast<guint>(negotiationTimeout_.count())),
                               [](gpointer data) -> gboolean {
                                   Session& s = **static_cast<Holder*>(data);
                                   s.negotiationTimer_ = nullptr;
                                   if (!s.released_ && !s.ready_)
                                       s.fail(ICE_NEGO_FAIL, "negotiation time-out");
                                   return G_SOURCE_REMOVE;
                               });
    // Reported before gathering: libnice may finish gathering host candidates inside the call.
    report(ICE_STATE_INIT_SUCCESS, nullptr);
    gatherWhenNamed();
}

// A server that is not configured counts as named; each configured one counts once its look-up has
// ended, with or without addresses.
bool Session::serversNamed() const {
    return (!servers_.stun || servers_.stun->lookup.ended()) &&
           (!servers_.turn || servers_.turn->lookup.ended());
}

void Session::gatherWhenNamed() {
    // Numeric addresses, no servers and names already known gather at once.
    if (serversNamed()) {
        gather();
        return;
    }
    // Polls every 20 ms. With a one-second wait started at creation, gathering starts when both
    // look-ups end or at most about fifty checks later, when addressOf cancels any look-up still
    // running.
    attach(g_timeout_source_new(kNamesCheckMs), [](gpointer data) -> gboolean {
        Session& s = **static_cast<Holder*>(data);
        if (s.released_ || s.failed_ || s.closing()) return G_SOURCE_REMOVE;
        if (!s.serversNamed() && std::chrono::steady_clock::now() < s.namesDue_) return G_SOURCE_CONTINUE;
        s.gather();
        return G_SOURCE_REMOVE;
    });
}

// Flags are checked before each stream because gathering may finish and report inside the call,
// and a failure reported there must stop the next stream from starting.
void Session::gather() {
    useServers();
    for (int i = 0; i < streamCount(); ++i) {
        if (released_ || failed_) return;
        if (!nice_agent_gather_candidates(agent_, streams_[i])) {
            fail(ICE_STATE_INIT_FAIL, "candidate gathering cannot start");
            return;
        }
    }
}

// Returns an empty string for a server that cannot be used; the caller then skips it.
std::string Session::addressOf(ServerName& server, const char* what) const {
    if (!server.lookup.ended()) {
        // The look-up goes on aside (and its answer is kept for the next session).
        server.lookup.cancel();
        ZV_LOG_ERROR("session %d: %s server %s not resolved in time, not used", handle_, what,
                     server.host.c_str());
        return {};
    }
    const auto addresses = server.lookup.addresses(nullptr);
    if (addresses.empty()) {
        ZV_LOG_ERROR("session %d: %s server %s cannot be resolved, not used", handle_, what,
                     server.host.c_str());
        return {};
    }
    // IPv4 preferred.
    for (const auto& a : addresses)
        if (a.find(':') == std::string::npos) return a;
    return addresses.front();
}

// STUN is set once on the agent; TURN relay info is set per stream, each with the same server and
// credentials.
void Session::useServers() {
    if (servers_.stun) {
        const std::string ip = addressOf(*servers_.stun, "STUN");
        if (!ip.empty()) {
            g_object_set(G_OBJECT(agent_), "stun-server", ip.c_str(), "stun-server-port",
                         static_cast<guint>(servers_.stun->port), nullptr);
            ZV_LOG_INFO("session %d: STUN server %s:%d", handle_, ip.c_str(), servers_.stun->port);
        }
    }
    const std::string turnIp = servers_.turn ? addressOf(*servers_.turn, "TURN") : std::string();
    if (!turnIp.empty()) {
        for (int i = 0; i < streamCount(); ++i)
            nice_agent_set_relay_info(agent_, streams_[i], 1, turnIp.c_str(),
                                      static_cast<guint>(servers_.turn->port), servers_.turnUser.c_str(),
                                      servers_.turnPwd.c_str(), NICE_RELAY_TYPE_TURN_UDP);
        ZV_LOG_INFO("session %d: TURN server %s:%d%s", handle_, turnIp.c_str(), servers_.turn->port,
                    forceRelay_ ? ", relay forced" : "");
    } else if (forceRelay_) {
        // Gathering then finds no relay candidate and the session fails with state 2.
        ZV_LOG_ERROR("session %d: relay forced but no TURN server is usable", handle_);
    }
    // The server names and the password are not needed after this point, so they go before
    // gathering starts.
    dropServers();
}

// The password bytes are overwritten before the Servers value is replaced, so the text does not
// stay in memory the string gives back.
void Session::dropServers() {
    std::fill(servers_.turnPwd.begin(), servers_.turnPwd.end(), '\0');
    servers_ = Servers{};
}

// Stored under mu_ because report reads them on the loop thread while callers set them from
// elsewhere.
void Session::setCallbacks(IceStateCallBack cb, void* user) {
    platform::MutexLock lock(mu_);
    stateCb_ = cb;
    stateUser_ = user;
}

void Session::setRecv(PeerDataCallBack cb, void* user) {
    platform::MutexLock lock(mu_);
    dataCb_ = cb;
    dataUser_ = user;
}

// The callback and its user pointer are copied under mu_ and called without it, so the callback
// may call back into this session; nothing is reported once closing_ is set.
void Session::report(int state, const std::string* sdp) {
    IceStateCallBack cb;
    void* user;
    {
        platform::MutexLock lock(mu_);
        if (closing_) return;
        cb = stateCb_;
        user = stateUser_;
    }
    if (!cb) return;
    // The callback gets a writable buffer, so it works on a copy and the caller's string stays as
    // it was; a null sdp is passed as null with length 0.
    std::string copy = sdp ? *sdp : std::string();
    cb(state, user, sdp ? copy.data() : nullptr, static_cast<int>(copy.size()));
}

// Only the first failure is reported and the negotiation timer is stopped; the session stays open
// until stop.
void Session::fail(int state, const char* why) {
    if (failed_) return;
    failed_ = true;
    if (negotiationTimer_) {
        g_source_destroy(negotiationTimer_);
        negotiationTimer_ = nullptr;
    }
    ZV_LOG_INFO("session %d: state %d, %s", handle_, state, why);
    report(state, nullptr);
}

// Emitted once per stream; each call marks its stream, and work starts only when every stream has
// been marked, once.
void Session::onGatheringDone(NiceAgent*, guint streamId, gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (s->allGathered_) return;
    for (int i = 0; i < s->streamCount(); ++i)
        if (s->streams_[i] == streamId) s->gathered_[i] = true;
    for (bool g : s->gathered_)
        if (!g) return;
    s->allGathered_ = true;
    if (s->failed_ || s->closing()) return;

    int total = 0;
    for (int i = 0; i < s->streamCount(); ++i) {
        GSList* cands = nice_agent_get_local_candidates(s->agent_, s->streams_[i], 1);
        int usable = 0;
        for (GSList* c = cands; c; c = c->next) {
            auto* cand = static_cast<NiceCandidate*>(c->data);
            // With relay forced only relayed candidates count, so a stream that gathered only host
            // and server-reflexive candidates has 0 usable ones and the session fails with state
            // 2.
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
    s->report(ICE_STATE_GET_SDP_SUCCESS, &sdp);
    // A remote SDP that arrived before gathering finished is applied now, after the local SDP has
    // been reported.
    if (s->pendingRemoteSdp_ && !s->released_) {
        std::string remote = std::move(*s->pendingRemoteSdp_);
        s->pendingRemoteSdp_.reset();
        s->applyRemoteSdp(remote);
    }
}

// A new selected pair may change whether sends can go straight to a socket.
void Session::onNewPair(NiceAgent*, guint streamId, guint, gchar*, gchar*, gpointer data) {
    auto* s = static_cast<Session*>(data);
    for (int i = 0; i < s->streamCount(); ++i)
        if (s->streams_[i] == streamId) s->refreshPath(i);
}

void Session::onComponentState(NiceAgent*, guint streamId, guint, guint state, gpointer data) {
    auto* s = static_cast<Session*>(data);
    // Every change, consent lost included, decides again whether sends may bypass the agent.
    for (int i = 0; i < s->streamCount(); ++i)
        if (s->streams_[i] == streamId) s->refreshPath(i);
    if (s->failed_ || s->released_ || s->closing()) return;
    // A failed component before readiness is a failed negotiation; after readiness it means
    // consent was lost.
    if (state == NICE_COMPONENT_STATE_FAILED) {
        if (s->ready_)
            s->fail(ICE_HEAT_BEAT_TIMEOUT, "consent lost after ready");
        else
            s->fail(ICE_NEGO_FAIL, "connectivity checks failed");
        return;
    }
    if (state != NICE_COMPONENT_STATE_READY || s->ready_) return;
    // Readiness is reported once, when every stream is ready: with video ready and audio still
    // connected, nothing is reported until audio's own change arrives.
    for (int i = 0; i < s->streamCount(); ++i)
        if (nice_agent_get_component_state(s->agent_, s->streams_[i], 1) != NICE_COMPONENT_STATE_READY)
            return;
    s->ready_ = true;
    if (s->negotiationTimer_) {
        g_source_destroy(s->negotiationTimer_);
        s->negotiationTimer_ = nullptr;
    }
    std::string local, remote;
    s->selectedPairTypes(PEER_DATA_VIDEO, &local, &remote);
    ZV_LOG_INFO("session %d: ICE ready (stream %u last), video pair %s -> %s", s->handle_, streamId,
                local.c_str(), remote.c_str());
    s->report(ICE_NEGO_SUCCESS, nullptr);
}

// Runs on the loop thread. Packets are dropped while closing or without a receiver; the length
// check keeps the int conversion in range.
void Session::onRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* target = static_cast<RecvTarget*>(data);
    Session* s = target->session;
    PeerDataCallBack cb;
    void* user;
    {
        platform::MutexLock lock(s->mu_);
        if (s->closing_) return;
        cb = s->dataCb_;
        user = s->dataUser_;
    }
    if (cb && buf && len > 0 && len <= INT_MAX) cb(buf, static_cast<int>(len), target->kind, user);
}

// Callable from any thread; a text queued after stop has begun is dropped.
void Session::queueRemoteSdp(std::string sdp) {
    // The text goes through our own lock and is applied on the loop, never nested inside a running
    // callback of this session.
    {
        platform::MutexLock lock(mu_);
        if (closing_) return;
        inbox_.push_back(std::move(sdp));
    }
    loop_.post([self = shared_from_this()] { self->takeRemoteSdps(); });
}

// Runs on the loop. Texts are taken under mu_ and applied without it.
void Session::takeRemoteSdps() {
    if (released_) return;
    std::vector<std::string> texts;
    {
        platform::MutexLock lock(mu_);
        if (closing_) return;
        texts.swap(inbox_);
    }
    for (auto& text : texts) {
        if (failed_) break;
        // Before gathering ends only the newest text is kept: with two texts queued then, only the
        // second is applied later.
        if (!allGathered_)
            pendingRemoteSdp_ = std::move(text);
        else
            applyRemoteSdp(text);
    }
}

void Session::applyRemoteSdp(const std::string& sdp) {
    // The result is the number of remote candidates taken; a negative value means the text was
    // refused.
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

// Runs on the loop thread. A direct path is made only for a connected or ready component whose
// selected pair is UDP on both sides and not relayed locally; otherwise the stream's path is
// cleared.
void Session::refreshPath(int index) {
    DirectPath fresh;
    std::string localType = "none", remoteType = "none";
    if (!released_ && agent_ && !closing()) {
        const guint stream = streams_[index];
        const guint state = nice_agent_get_component_state(agent_, stream, 1);
        NiceCandidate* local = nullptr;
        NiceCandidate* remote = nullptr;
        if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) &&
            nice_agent_get_selected_pair(agent_, stream, 1, &local, &remote) && local && remote) {
            localType = nice_candidate_type_to_string(local->type);
            remoteType = nice_candidate_type_to_string(remote->type);
            // A relayed local candidate wraps every packet for the TURN server (and the agent hands out
            // no socket for it); a TCP one frames them: those stay with the agent.
            if (local->type != NICE_CANDIDATE_TYPE_RELAYED &&
                local->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
                remote->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
                if (GSocket* socket = nice_agent_get_selected_socket(agent_, stream, 1)) {
                    // A duplicate of our own: the agent may close its descriptor (and the number be
                    // reused) while a send on the reader thread still holds ours.
                    const int fd = g_socket_get_fd(socket);
                    if (fd >= 0) fresh.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
                    g_object_unref(socket);
                }
                if (fresh.fd >= 0) {
                    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&fresh.to));
                    // The address length follows the family, so an IPv4 peer gets
                    // sizeof(sockaddr_in) and an IPv6 peer sizeof(sockaddr_in6).
                    fresh.toLen = fresh.to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
                }
            }
        }
    }
    // sendDirect holds pathMu_ through its sends, so once the new path is in place no send uses
    // the old descriptor and it can be closed outside the lock.
    int old = -1;
    bool same = false;
    {
        platform::MutexLock lock(pathMu_);
        if (pathsEnded_) {
            old = fresh.fd;  // stopping meanwhile: not installed
            fresh.fd = -1;
        } else {
            DirectPath& p = paths_[index];
            // Compares only the first toLen bytes of the address, after checking that both lengths
            // match; a changed path is logged, an unchanged one is not.
            same = (p.fd >= 0) == (fresh.fd >= 0) && p.toLen == fresh.toLen &&
                   std::memcmp(&p.to, &fresh.to, fresh.toLen) == 0;
            old = p.fd;
            p = fresh;
        }
    }
    if (old >= 0) ::close(old);
    if (!same)
        ZV_LOG_INFO("session %d: %s sends %s (pair %s -> %s)", handle_, index == 0 ? "video" : "audio",
                    fresh.fd >= 0 ? "go straight to the pair's socket" : "go through the ICE agent",
                    localType.c_str(), remoteType.c_str());
}

// Once pathsEnded_ is set no later refreshPath installs a path; a second call finds every
// descriptor already cleared.
void Session::dropPaths() {
    int fds[2];
    {
        platform::MutexLock lock(pathMu_);
        pathsEnded_ = true;
        for (int i = 0; i < 2; ++i) {
            fds[i] = paths_[i].fd;
            paths_[i] = DirectPath{};
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

void Session::send(int kind, const char* data, int len) {
    const PeerPacket one{data, len};
    sendBatch(kind, &one, 1);
}

// Packets with no data, a length of 0 or under, or a length above 65507 are dropped without a
// report.
void Session::sendBatch(int kind, const PeerPacket* packets, int count) {
    const int index = indexFor(kind);
    if (index < 0 || !packets || count <= 0) return;
    // Per-thread room, reused: a frame allocates nothing once warm.
    thread_local std::vector<platform::UdpDatagram> valid;
    valid.clear();
    for (int i = 0; i < count; ++i)
        if (packets[i].data && packets[i].len > 0 && packets[i].len <= kMaxPacket)
            valid.push_back({packets[i].data, packets[i].len});
    if (valid.empty()) return;
    // Direct sends stop at the first packet they cannot send; from there the agent takes the rest.
    // With ten valid packets and six sent directly, the last four go to the agent.
    const std::size_t direct = sendDirect(index, valid.data(), valid.size());
    if (direct < valid.size())
        sendThroughAgent(streams_[index], valid.data() + direct, valid.size() - direct);
}

// Returns how many packets, counted from the first, went out on the direct socket; 0 when the
// stream has no direct path.
std::size_t Session::sendDirect(int index, const platform::UdpDatagram* d, std::size_t count) {
    std::size_t next = 0;
    {
        platform::MutexLock lock(pathMu_);
        DirectPath& p = paths_[index];
        while (p.fd >= 0 && next < count) {
            const platform::UdpBatchStep step = platform::sendUdpBatchStep(
                p.fd, reinterpret_cast<const sockaddr*>(&p.to), p.toLen, d + next, count - next, true);
            if (step.sent > 0) {
                next += step.sent;
                continue;
            }
            // A full socket buffer: the agent takes the rest and loses what finds no room, as before.
            if (platform::udpRetryLater(step.error)) break;
            // A refused segmented send or any other error: the agent sends on this pair from now on.
            ZV_LOG_INFO("session %d: direct send refused (%s), the ICE agent sends on this pair", handle_,
                        std::strerror(step.error));
            ::close(p.fd);
            p.fd = -1;
        }
    }
    if (next > 0) directSent_.fetch_add(next, std::memory_order_relaxed);
    return next;
}

// The agent is referenced under mu_, so finish clearing sendAgent_ and dropping its own reference
// cannot free it during a send.
void Session::sendThroughAgent(guint stream, const platform::UdpDatagram* d, std::size_t count) {
    NiceAgent* agent;
    {
        platform::MutexLock lock(mu_);
        if (closing_ || !sendAgent_) return;
        agent = static_cast<NiceAgent*>(g_object_ref(sendAgent_));
    }
    // Per-thread buffers, reused across calls; every message points at one vector that points at
    // the caller's data.
    thread_local std::vector<GOutputVector> vectors;
    thread_local std::vector<NiceOutputMessage> messages;
    vectors.resize(count);
    messages.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = GOutputVector{d[i].data, static_cast<gsize>(d[i].len)};
        messages[i] = NiceOutputMessage{&vectors[i], 1};
    }
    std::uint64_t unsent = 0;
    std::size_t next = 0;
    while (next < count) {
        GError* error = nullptr;
        const gint n = nice_agent_send_messages_nonblocking(
            agent, stream, 1, &messages[next], static_cast<guint>(count - next), nullptr, &error);
        if (n > 0) {
            next += static_cast<std::size_t>(n);
            agentSent_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            continue;
        }
        const bool full = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        if (error) g_error_free(error);
        // A result of 0 without an error falls through too: that packet is counted unsent and the
        // next one is tried.
        if (!full && n < 0) {
            // Not connected (or the agent refuses the stream): every packet would fail alike.
            unsent += count - next;
            break;
        }
        // The socket had no room for this one: it is lost, as a single send would lose it.
        ++unsent;
        ++next;
    }
    g_object_unref(agent);
    if (unsent > 0) {
        platform::MutexLock lock(mu_);
        unsent_ += unsent;
    }
}

// The two counters and unsent_ are read separately, so the three values need not come from the
// same moment.
SendCounts Session::sendCounts() const {
    SendCounts c;
    c.direct = directSent_.load(std::memory_order_relaxed);
    c.agent = agentSent_.load(std::memory_order_relaxed);
    platform::MutexLock lock(mu_);
    c.unsent = unsent_;
    return c;
}

// Returns 0 with the types filled, -1 for an unknown kind or a released agent, -2 when the stream
// has no selected pair yet.
int Session::selectedPairTypes(int kind, std::string* localType, std::string* remoteType) {
    guint stream = streamFor(kind);
    if (stream == 0) return -1;
    NiceAgent* agent;
    {
        platform::MutexLock lock(mu_);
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

// From any thread except the loop's own, blocks until finish has run: after the agent's close
// completes or the two-second grace runs out.
void Session::stop() {
    {
        platform::MutexLock lock(mu_);
        closing_ = true;
    }
    // No send reaches the sockets once stop has begun; the agent's close comes after.
    dropPaths();
    loop_.post([self = shared_from_this()] { self->beginClose(); });
    // On a loop thread the close finishes after the running callback returns; closing_ already keeps
    // every further callback of this session from running.
    if (loop_.onThisThread()) return;
    platform::MutexLock lock(mu_);
    while (!finishedAll_) finishedCv_.wait(lock);
}

// Runs once; the close and the grace timer race, and finish ignores the second caller because it
// sets released_.
void Session::beginClose() {
    if (closeStarted_ || released_) return;
    closeStarted_ = true;
    if (negotiationTimer_) {
        g_source_destroy(negotiationTimer_);
        negotiationTimer_ = nullptr;
    }
    // Release TURN allocations before the sockets go; do not wait long for a server that is gone.
    nice_agent_close_async(agent_, &Session::onClosed, new Holder(shared_from_this()));
    attach(g_timeout_source_new(kCloseGraceMs), [](gpointer data) -> gboolean {
        Session& s = **static_cast<Holder*>(data);
        if (!s.released_) {
            ZV_LOG_INFO("session %d: relay release not confirmed in time", s.handle_);
            s.finish();
        }
        return G_SOURCE_REMOVE;
    });
}

// finish runs before the Holder is deleted, so the session stays alive through finish even when
// this is its last reference.
void Session::onClosed(GObject*, GAsyncResult*, gpointer data) {
    auto* holder = static_cast<Holder*>(data);
    (*holder)->finish();
    delete holder;
}

// Runs on the loop thread, once. Sources are destroyed first, then receivers and signal handlers
// are detached so no callback reaches this session again, and only then is the agent released.
void Session::finish() {
    if (released_) return;
    released_ = true;
    for (GSource* src : sources_) {
        g_source_destroy(src);
        g_source_unref(src);
    }
    sources_.clear();
    negotiationTimer_ = nullptr;
    dropServers();
    dropPaths();
    std::uint64_t unsent = 0;
    if (agent_) {
        for (int i = 0; i < streamCount(); ++i)
            if (streams_[i])
                nice_agent_attach_recv(agent_, streams_[i], 1, loop_.context(), nullptr, nullptr);
        g_signal_handlers_disconnect_by_data(agent_, this);
    }
    {
        platform::MutexLock lock(mu_);
        // Cleared under mu_ before the unref, so no sender takes a new reference; sends already
        // holding one keep the agent alive until they end.
        sendAgent_ = nullptr;
        unsent = unsent_;
    }
    if (agent_) {
        g_object_unref(agent_);
        agent_ = nullptr;
    }
    ZV_LOG_INFO("session %d: ICE session ended (%llu packets not sent before the path was ready)", handle_,
                static_cast<unsigned long long>(unsent));
    // Gives back the session count on the Loop that the pool weighs when choosing a loop.
    --loop_.sessions;
    platform::MutexLock lock(mu_);
    closing_ = true;
    // Wakes every stop waiting in another thread; closing_ is set here too for a session that
    // failed to build and never stopped.
    finishedAll_ = true;
    finishedCv_.notifyAll();
}

}  // namespace holepunch

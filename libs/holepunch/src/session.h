#pragma once
// One ICE media session: a libnice agent with one stream per medium ("video", "audio"), created on
// and driven by one loop of the pool. Loop-side state is touched only on that loop's thread; what
// other threads touch (callbacks, the agent used for sending, the closing flag) sits behind the
// session's mutex, which is never held while a user callback runs.
//
// Sends: once a stream's selected pair is a plain UDP one (local candidate host, srflx or prflx), a
// frame's packets go straight to that pair's socket (our duplicate of it) with segmented sendmmsg,
// bypassing the agent's per-packet lock and references; relayed or TCP pairs, a refused segmented
// send and any send error go through the agent. The agent keeps its checks and consent on the same
// socket; a new pair, a state change (consent lost: failed) or the stop drops the direct path first.

#include <nice/agent.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "holepunch/holepunch.h"
#include "loop_pool.h"
#include "platform/name_lookup.h"
#include "platform/sync/mutex.h"
#include "platform/udp_batch.h"

namespace holepunch {

// A server by its host text and port; its address comes from a look-up aside (shared by name).
struct ServerName {
    std::string host;
    int port = 0;
    platform::NameLookup lookup;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    struct Servers {
        std::optional<ServerName> stun;
        std::optional<ServerName> turn;
        std::string turnUser;
        std::string turnPwd;
    };

    Session(int handle, int mediaType, Loop& loop);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // On the loop (waited for): the agent and its streams. False (logged) on failure; the session is
    // then finished and holds nothing. The servers are kept until their look-ups end.
    bool create(const Settings& settings, Servers servers);
    // Starts the session on the loop: state 1 comes first; gathering begins once the server names are
    // looked up or their time is up (a server not known by then is not used).
    void start();
    // Ends the session: no callback runs once it returns (from inside one of the session's own
    // callbacks: none after that callback). TURN allocations are released, waited for at most 2 s.
    void stop();

    void setCallbacks(IceStateCallBack cb, void* user);
    void setRecv(PeerDataCallBack cb, void* user);
    void queueRemoteSdp(std::string sdp);
    void send(int kind, const char* data, int len);
    void sendBatch(int kind, const PeerPacket* packets, int count);
    int selectedPairTypes(int kind, std::string* localType, std::string* remoteType);
    SendCounts sendCounts() const;

  private:
    struct RecvTarget {
        Session* session = nullptr;
        int kind = 0;
    };

    // A stream's selected pair as the direct sends use it.
    struct DirectPath {
        int fd = -1;  // our duplicate of the pair's local socket; -1: sends go through the agent
        sockaddr_storage to{};
        socklen_t toLen = 0;
    };

    bool build(const Settings& settings);
    // Loop thread: gathers at once when every server look-up has ended, else checks again shortly
    // until they have or their time is up.
    void gatherWhenNamed();
    // Loop thread: gives the agent the servers whose look-ups found an address, then gathers.
    void gather();
    bool serversNamed() const;
    // The address to use for a server (IPv4 preferred); empty (logged) when its look-up failed or has
    // not ended.
    std::string addressOf(ServerName& server, const char* what) const;
    void useServers();
    // Forgets the servers, the TURN password wiped.
    void dropServers();
    // Loop thread: looks at the stream's component state and selected pair again and sets its direct
    // path to match.
    void refreshPath(int index);
    // Closes every direct path; later sends go through the agent (or nowhere once closing).
    void dropPaths() EXCLUDES(pathMu_);
    // Sends d[0, count) on the stream's direct path; returns how many were sent. What is left (none
    // sent: no direct path) goes through the agent.
    std::size_t sendDirect(int index, const platform::UdpDatagram* d, std::size_t count) EXCLUDES(pathMu_);
    void sendThroughAgent(guint stream, const platform::UdpDatagram* d, std::size_t count);
    int indexFor(int kind) const {
        if (kind == PEER_DATA_VIDEO) return 0;
        if (kind == PEER_DATA_AUDIO && mediaType_ == 2) return 1;
        return -1;
    }
    void begin();
    void report(int state, const std::string* sdp);
    void fail(int state, const char* why);
    void applyRemoteSdp(const std::string& sdp);
    void takeRemoteSdps();
    void beginClose();
    // Loop thread: lets go of the agent and every source; wakes stop().
    void finish();
    // A source on the loop that keeps the session alive until it is gone.
    GSource* attach(GSource* src, GSourceFunc fn);
    guint streamFor(int kind) const {
        if (kind == PEER_DATA_VIDEO) return streams_[0];
        if (kind == PEER_DATA_AUDIO && mediaType_ == 2) return streams_[1];
        return 0;
    }
    int streamCount() const { return mediaType_ == 2 ? 2 : 1; }
    bool closing() EXCLUDES(mu_) {
        platform::MutexLock lock(mu_);
        return closing_;
    }

    static void onGatheringDone(NiceAgent* agent, guint streamId, gpointer data);
    static void onComponentState(NiceAgent* agent, guint streamId, guint componentId, guint state,
                                 gpointer data);
    static void onNewPair(NiceAgent* agent, guint streamId, guint componentId, gchar* local, gchar* remote,
                          gpointer data);
    static void onRecv(NiceAgent* agent, guint streamId, guint componentId, guint len, gchar* buf,
                       gpointer data);
    static void onClosed(GObject* source, GAsyncResult* result, gpointer data);

    const int handle_;
    const int mediaType_;
    Loop& loop_;
    NiceAgent* agent_ = nullptr;  // loop thread only; dropped by finish()
    guint streams_[2] = {0, 0};
    RecvTarget recvTargets_[2];
    bool forceRelay_ = false;
    std::chrono::milliseconds negotiationTimeout_{30000};
    std::chrono::steady_clock::time_point namesDue_;  // server names not known by then are not used

    mutable platform::Mutex mu_;
    platform::CondVar finishedCv_;
    IceStateCallBack stateCb_ GUARDED_BY(mu_) = nullptr;
    void* stateUser_ GUARDED_BY(mu_) = nullptr;
    PeerDataCallBack dataCb_ GUARDED_BY(mu_) = nullptr;
    void* dataUser_ GUARDED_BY(mu_) = nullptr;
    bool closing_ GUARDED_BY(mu_) = false;
    bool finishedAll_ GUARDED_BY(mu_) = false;
    NiceAgent* sendAgent_ GUARDED_BY(mu_) = nullptr;  // null once closing
    std::vector<std::string> inbox_ GUARDED_BY(mu_);  // remote SDPs not yet taken by the loop
    std::uint64_t unsent_ GUARDED_BY(mu_) = 0;

    // Held across a direct send, so that a path is never closed under one in flight.
    platform::Mutex pathMu_;
    DirectPath paths_[2] GUARDED_BY(pathMu_);
    bool pathsEnded_ GUARDED_BY(pathMu_) = false;  // stopping: no new path
    std::atomic<std::uint64_t> directSent_{0};
    std::atomic<std::uint64_t> agentSent_{0};

    // Loop thread only.
    std::vector<bool> gathered_;
    bool allGathered_ = false;
    bool ready_ = false;
    bool failed_ = false;  // a failure state was reported
    bool closeStarted_ = false;
    bool released_ = false;  // finish() ran
    std::optional<std::string> pendingRemoteSdp_;
    Servers servers_;  // until gathering begins (the TURN password is wiped then)
    std::vector<GSource*> sources_;
    GSource* negotiationTimer_ = nullptr;
};

}  // namespace holepunch

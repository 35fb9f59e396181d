#pragma once
// NAT-traversal library: one ICE media session per client (libnice, RFC 5245 with consent
// freshness), STUN and TURN (UDP) from "host[:port]" texts, forced relaying, SDP in and out,
// packet sending and a receive callback. Sessions run on a small fixed pool of GLib main loops (one
// thread and context each, the session count spread over them); a session's state and receive
// callbacks run on its loop's thread, and none runs after stopMediaTalk() has returned.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// States reported through the state callback.
inline constexpr int ICE_STATE_INIT_SUCCESS = 1;     // agent created; gathering follows the server names
inline constexpr int ICE_STATE_INIT_FAIL = 2;        // gathering failed, or a component got no candidate
inline constexpr int ICE_STATE_GET_SDP_SUCCESS = 3;  // gathering done; the SDP text comes with it
inline constexpr int ICE_NEGO_SUCCESS = 5;           // every component is ready
inline constexpr int ICE_NEGO_FAIL = 6;              // checks failed, remote SDP refused, or time-out
inline constexpr int ICE_HEAT_BEAT_TIMEOUT = 7;      // consent lost after ready

// Kinds of received media.
inline constexpr int PEER_DATA_VIDEO = 1;
inline constexpr int PEER_DATA_AUDIO = 2;

// (state, user, sdp or null, sdp length). The sdp text is only valid during the call.
using IceStateCallBack = void (*)(int state, void* user, char* sdp, int len);
// (data, len, kind, user): one received packet, valid only during the call.
using PeerDataCallBack = void (*)(const char* data, int len, int kind, void* user);

// Sessions started from now on use relay candidates only.
void setMustTrun();

// Starts a session. mediaType 1: stream "video"; 2: streams "video" and "audio". `mode` is kept
// for callers that pass 1 and selects nothing else. Server texts are "host[:port]" (default port
// 3478); empty or null means not used. Server names are looked up aside, never on the caller's thread
// (one look-up per name at a time for all sessions, a good answer kept a minute); gathering waits for
// them at most Settings::serverNameWait, and a server whose name is not known by then is not used
// (logged; with relay forced the session then fails with state 2). Returns the session handle, 0 on
// failure. After a failure state (2, 6 or 7) no further state is reported.
int reqMediaTalk(int mediaType, int mode, const char* stunServerAddr, const char* turnServerAddr,
                 const char* turnServerUser, const char* turnServerPassword, IceStateCallBack cb, void* user);

// Sets (or, with null, clears) the receiver of the session's media.
void setRecvDataCallBack(int handle, PeerDataCallBack cb, void* user);

// Hands over the peer's SDP (copied at once; CRLF is read as LF). Applied once gathering is done.
void inputRemoteSdp(int handle, const char* sdp, int len);

// Sends one RTP packet on the audio or video stream; dropped until the stream is connected.
void sendAudioPacket(int handle, const char* rtp, int len, std::uint16_t seq);
void sendVideoPacket(int handle, const char* rtp, int len, std::uint16_t seq, std::uint8_t marker);

// One packet of a batch.
struct PeerPacket {
    const char* data;
    int len;
};
// Sends packets on the audio or video stream (PEER_DATA_AUDIO / PEER_DATA_VIDEO) in order, as one
// call into the ICE agent (a frame's packets to one client): what sendVideoPacket does for each, with
// one look-up of the session and one hand-over to the socket. A packet the socket cannot take now is
// dropped and the rest are still sent, as they would be one by one.
void sendPackets(int handle, int kind, const PeerPacket* packets, int count);

// Ends the session. Once it returns no callback of the session runs (when called from inside one
// of the session's own callbacks, none runs after that callback returns).
void stopMediaTalk(int handle);

namespace holepunch {

struct Settings {
    // Local addresses the sessions may use (dotted text); empty: every address of the host.
    std::vector<std::string> localAddresses;
    // A session that is not ready this long after its start fails with state 6.
    std::chrono::milliseconds negotiationTimeout{30000};
    // How long gathering waits for the server names after the start.
    std::chrono::milliseconds serverNameWait{3000};
    // What setMustTrun() sets.
    bool forceRelay = false;
    // Loop threads of the pool (1 to 16); read once, when the first session starts.
    int loopThreads = 2;
};

// Turns libnice's own debug output off and routes its warnings into our log. Every entry point does it;
// a program that makes libnice agents of its own calls it before them.
void init();

// Settings for sessions started afterwards.
void setSettings(const Settings& settings);
Settings settings();

// Splits "host[:port]" ("[v6]:port" for IPv6 literals). 0 and the parts; -1 for an empty text,
// -2 for a bad port.
int parseServerAddr(const std::string& text, std::string* host, int* port);

// The SDP with the value of every "a=ice-pwd:" line replaced, for log lines (platform/redact.h).
std::string redactSdp(const std::string& sdp);

// Candidate types ("host", "srflx", "prflx", "relay") of the selected pair of a stream
// (PEER_DATA_VIDEO or PEER_DATA_AUDIO). 0 when there is one; -1 unknown session or stream;
// -2 no pair selected yet.
int selectedPairTypes(int handle, int kind, std::string* localType, std::string* remoteType);

// Packets of a session handed on so far, both streams: straight to the selected pair's socket, to the
// ICE agent, and not sent (no path yet, or refused).
struct SendCounts {
    std::uint64_t direct = 0;
    std::uint64_t agent = 0;
    std::uint64_t unsent = 0;
};
// 0 and the counts; -1 unknown session.
int sendCounts(int handle, SendCounts* counts);

// Sessions currently running (for tests and leak checks).
int sessionCount();

// Threads of the loop pool (made on first use); it does not grow with the sessions.
int loopThreadCount();

}  // namespace holepunch

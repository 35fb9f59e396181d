/*
 * Records everything one library session reports through its C callbacks so a test thread can
 * block until a given state or packet count shows up. It also sets up logging and loopback-only
 * settings, and builds small RTP-shaped packets. The callbacks append under one mutex and wake the
 * condition variable, and the wait helpers re-scan the whole record each time they wake.
 */
#pragma once
// What one ICE session of the library reports, recorded for the tests.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/configurator.h>

#include "holepunch/holepunch.h"

namespace icetest {

// The library calls onState and onData on its own threads, with `user` pointing here, so the
// Recorder must outlive the session's callbacks. Every field is guarded by mu.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> states;
    std::string sdp;
    std::vector<std::pair<int, std::string>> packets;

    static void onState(int state, void* user, char* sdp, int len) {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard lock(r->mu);
        r->states.push_back(state);
        // Only the gathered-SDP state carries text. Exactly len bytes are copied, so no
        // terminating zero is needed, and a later report would replace the earlier SDP.
        if (state == ICE_STATE_GET_SDP_SUCCESS && sdp) r->sdp.assign(sdp, static_cast<size_t>(len));
        r->cv.notify_all();
    }
    static void onData(const char* data, int len, int kind, void* user) {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard lock(r->mu);
        r->packets.emplace_back(kind, std::string(data, static_cast<size_t>(len)));
        r->cv.notify_all();
    }

    bool waitState(int state, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        // Scans every state recorded so far, so a state reported before the wait began still
        // counts.
        return cv.wait_for(lock, timeout, [&] {
            for (int s : states)
                if (s == state) return true;
            return false;
        });
    }
    // The first failure state (2, 6 or 7) reported within the time-out, 0 for none.
    int waitFailure(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        int found = 0;
        // States are scanned in the order reported, so the earliest failure wins even if a second
        // one was also recorded.
        cv.wait_for(lock, timeout, [&] {
            for (int s : states)
                if (s == ICE_STATE_INIT_FAIL || s == ICE_NEGO_FAIL || s == ICE_HEAT_BEAT_TIMEOUT) {
                    found = s;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<int> statesNow() {
        std::lock_guard lock(mu);
        return states;
    }
    std::string sdpNow() {
        std::lock_guard lock(mu);
        return sdp;
    }
    size_t packetCount(int kind) {
        std::lock_guard lock(mu);
        size_t n = 0;
        // The comparison adds 1 for each packet of this kind and 0 for the rest.
        for (auto& p : packets) n += p.first == kind;
        return n;
    }
    bool waitPackets(int kind, size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] {
            size_t n = 0;
            for (auto& p : packets) n += p.first == kind;
            return n >= count;
        });
    }
};

// Log lines on stderr, so a failing test shows what the library saw.
inline void logToStderr() {
    // A function-local static runs configure once per process, even when several tests call this.
    static bool done = [] {
        log4cplus::BasicConfigurator config;
        config.configure();
        return true;
    }();
    (void)done;
}

// Loopback only, with the given negotiation time-out.
inline void useLoopback(std::chrono::milliseconds negotiationTimeout = std::chrono::seconds(30),
                        bool forceRelay = false) {
    logToStderr();
    holepunch::init();  // before the viewer makes its agent
    holepunch::Settings s;
    // Only a loopback host address is offered, so candidates stay on 127.0.0.1.
    s.localAddresses = {"127.0.0.1"};
    s.negotiationTimeout = negotiationTimeout;
    s.forceRelay = forceRelay;
    // Replaces the whole settings object, so each call also resets forceRelay and the time-out
    // left by an earlier test.
    holepunch::setSettings(s);
}

// An RTP-looking packet: version 2, payload type, sequence number, then text.
inline std::string rtpPacket(int payloadType, unsigned seq, const std::string& body) {
    // Twelve zero bytes form the header, leaving timestamp and SSRC at zero.
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(payloadType);
    // The sequence number is written big-endian from its low 16 bits: seq 300 gives bytes 0x01 and
    // 0x2c.
    p[2] = static_cast<char>((seq >> 8) & 0xff);
    p[3] = static_cast<char>(seq & 0xff);
    return p + body;
}

}  // namespace icetest

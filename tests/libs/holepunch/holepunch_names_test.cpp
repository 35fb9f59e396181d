// STUN and TURN servers given by name. Each case runs in a child with namespaces of its own
// (fixtures/name_service.h), so its hosts file and name server are the test's: a name server that never
// answers holds neither the start nor the stop of a session, sessions naming the same servers share one
// look-up per name, and a TURN server named in the hosts file carries a relayed call.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/name_service.h"
#include "ice_session.h"
#include "ice_test_client.h"
#include "turn_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using icetest::Recorder;

// A child that hangs (a look-up on the caller's thread) dies of this alarm instead of holding the run.
constexpr unsigned kChildAlarmSeconds = 40;

std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        n += e.is_directory() ? 1 : 0;
    return n;
}

bool within(Clock::time_point start, std::chrono::milliseconds bound) {
    return Clock::now() - start < bound;
}

void setNameWait(std::chrono::milliseconds wait, bool forceRelay = false) {
    holepunch::Settings s = holepunch::settings();
    s.serverNameWait = wait;
    s.forceRelay = forceRelay;
    holepunch::setSettings(s);
}

// Exit codes: 0 shown; kChildSkipped no namespaces; others name the failed step.
int silentNameServerChild() {
    alarm(kChildAlarmSeconds);
    if (!fixtures::ownNetworkAndMounts() || !fixtures::overlayFile("/etc/hosts", "127.0.0.1 localhost\n"))
        return fixtures::kChildSkipped;
    fixtures::SilentNameServer dns;
    if (!dns.ok()) return fixtures::kChildSkipped;
    icetest::useLoopback(30s);

    // The loop pool and GLib's own threads come with a first session, which names no server.
    {
        Recorder rec;
        const int handle = reqMediaTalk(1, 1, "", "", "", "", &Recorder::onState, &rec);
        if (handle == 0 || !rec.waitState(ICE_STATE_GET_SDP_SUCCESS, 5s)) return 3;
        stopMediaTalk(handle);
    }
    const std::size_t threads = threadCount();

    // Sessions naming the same two servers: each starts at once, and the names are looked up once.
    setNameWait(600ms);
    constexpr int kSessions = 3;
    Recorder recs[kSessions];
    int handles[kSessions] = {};
    for (int i = 0; i < kSessions; ++i) {
        const auto start = Clock::now();
        handles[i] = reqMediaTalk(2, 1, "stun.zvmg-test", "turn.zvmg-test:3478", "zvtest", "zvtest-pass",
                                  &Recorder::onState, &recs[i]);
        if (handles[i] == 0) return 4;
        if (!within(start, 2s)) return 5;
    }
    if (!dns.asked(5s)) return 6;
    if (threadCount() > threads + 2) return 7;
    // Their time up, the sessions gather without the servers: host candidates only.
    for (auto& rec : recs) {
        if (!rec.waitState(ICE_STATE_GET_SDP_SUCCESS, 5s)) return 8;
        const std::string sdp = rec.sdpNow();
        if (sdp.find("typ host") == std::string::npos || sdp.find("typ relay") != std::string::npos) return 9;
    }
    for (int handle : handles) {
        const auto start = Clock::now();
        stopMediaTalk(handle);
        if (!within(start, 2s)) return 10;
    }

    // A stop while the session still waits for its names returns at once, and nothing follows it.
    setNameWait(60s);
    Recorder waiting;
    int handle = reqMediaTalk(1, 1, "stun.zvmg-test", "", "", "", &Recorder::onState, &waiting);
    if (handle == 0 || !waiting.waitState(ICE_STATE_INIT_SUCCESS, 2s)) return 11;
    std::this_thread::sleep_for(200ms);
    if (waiting.waitState(ICE_STATE_GET_SDP_SUCCESS, 0ms)) return 12;
    auto start = Clock::now();
    stopMediaTalk(handle);
    if (!within(start, 2s)) return 13;
    const auto seen = waiting.statesNow().size();

    // Relay forced and the TURN name not known in time: the session fails at init, never goes direct.
    setNameWait(300ms, /*forceRelay=*/true);
    Recorder relayed;
    start = Clock::now();
    handle =
        reqMediaTalk(1, 1, "", "turn.zvmg-test:3478", "zvtest", "zvtest-pass", &Recorder::onState, &relayed);
    if (handle == 0 || !within(start, 2s)) return 14;
    if (relayed.waitFailure(5s) != ICE_STATE_INIT_FAIL) return 15;
    if (relayed.waitState(ICE_STATE_GET_SDP_SUCCESS, 0ms)) return 16;
    stopMediaTalk(handle);

    if (waiting.statesNow().size() != seen || holepunch::sessionCount() != 0) return 17;
    return 0;
}

// A TURN (and STUN) server given by a name of the hosts file, which lists its IPv6 address first:
// the session takes the IPv4 one and a forced-relay call reaches ready and carries media.
int hostsFileChild() {
    alarm(kChildAlarmSeconds);
    if (!fixtures::ownNetworkAndMounts() ||
        !fixtures::overlayFile("/etc/hosts",
                               "::1 turn.zvmg-test\n127.0.0.1 turn.zvmg-test\n127.0.0.1 localhost\n"))
        return fixtures::kChildSkipped;
    // Nothing listens on the name server's port: a name the hosts file lacks fails quickly.
    if (!fixtures::overlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"))
        return fixtures::kChildSkipped;
    fixtures::TurnServer turn;
    if (!turn.start()) return 3;
    icetest::useLoopback(30s, /*forceRelay=*/true);

    fixtures::IceTestClient client(1);
    const std::string offer = client.localSdp();
    if (offer.empty()) return 4;
    const std::string server = "turn.zvmg-test:" + std::to_string(turn.port());
    Recorder rec;
    const int handle = reqMediaTalk(1, 1, server.c_str(), server.c_str(), turn.user().c_str(),
                                    turn.password().c_str(), &Recorder::onState, &rec);
    if (handle == 0) return 5;
    if (!rec.waitState(ICE_STATE_GET_SDP_SUCCESS, 10s)) return 6;
    if (rec.sdpNow().find("typ relay") == std::string::npos) return 7;
    inputRemoteSdp(handle, offer.c_str(), static_cast<int>(offer.size()));
    if (client.setRemoteSdp(rec.sdpNow()) <= 0) return 8;
    if (!rec.waitState(ICE_NEGO_SUCCESS, 15s)) return 9;
    std::string local, remote;
    if (holepunch::selectedPairTypes(handle, PEER_DATA_VIDEO, &local, &remote) != 0 || local != "relay")
        return 10;
    bool arrived = false;
    for (unsigned seq = 0; seq < 200 && !arrived; ++seq) {
        const std::string packet = icetest::rtpPacket(96, seq, "gw");
        sendVideoPacket(handle, packet.data(), static_cast<int>(packet.size()), static_cast<uint16_t>(seq),
                        1);
        arrived = client.waitReceived(PEER_DATA_VIDEO, 1, 20ms);
    }
    stopMediaTalk(handle);
    return arrived ? 0 : 11;
}

void expectChildShows(int (*child)()) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from threads";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    const int rc = fixtures::inChild(child);
    if (rc == fixtures::kChildSkipped) GTEST_SKIP() << "no namespaces here";
    EXPECT_EQ(rc, 0);
}

}  // namespace

TEST(HolePunchNames, SilentNameServerHoldsNeitherStartNorStop) {
    expectChildShows(silentNameServerChild);
}

TEST(HolePunchNames, TurnNamedInTheHostsFileCarriesARelayedCall) {
    expectChildShows(hostsFileChild);
}

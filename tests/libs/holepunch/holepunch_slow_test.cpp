// Consent freshness runs on libnice's own timers, which cannot be scaled (about 10 s here), so this
// waits for real.

#include <gtest/gtest.h>

#include "ice_session.h"
#include "ice_test_client.h"

using namespace std::chrono_literals;
using icetest::Recorder;

namespace {

// A session of `mediaType` with the test client, negotiated on loopback with a 3 s negotiation time-out.
void negotiate(fixtures::IceTestClient& client, int mediaType, Recorder& rec, int& handle) {
    icetest::useLoopback(3s);
    std::string offer = client.localSdp();
    ASSERT_FALSE(offer.empty());
    handle = reqMediaTalk(mediaType, 1, "", "", "", "", &Recorder::onState, &rec);
    ASSERT_NE(handle, 0);
    ASSERT_TRUE(rec.waitState(ICE_STATE_GET_SDP_SUCCESS, 5s));
    inputRemoteSdp(handle, offer.c_str(), static_cast<int>(offer.size()));
    ASSERT_GT(client.setRemoteSdp(rec.sdpNow()), 0);
    ASSERT_TRUE(rec.waitState(ICE_NEGO_SUCCESS, 10s));
}

}  // namespace

TEST(HolePunchConsent, ViewerGoneAfterReadyGivesHeartbeatTimeoutOnce) {
    fixtures::IceTestClient client(2);
    Recorder rec;
    int handle = 0;
    ASSERT_NO_FATAL_FAILURE(negotiate(client, 2, rec, handle));

    ASSERT_EQ(rec.waitFailure(1s), 0) << "failure while the viewer was there";
    client.vanish();
    // Beyond the 3 s negotiation time-out as well: a ready session is not failed by it.
    EXPECT_EQ(rec.waitFailure(60s), ICE_HEAT_BEAT_TIMEOUT);
    std::this_thread::sleep_for(1s);
    auto states = rec.statesNow();
    EXPECT_EQ(std::count(states.begin(), states.end(), ICE_HEAT_BEAT_TIMEOUT), 1);
    EXPECT_EQ(std::count(states.begin(), states.end(), ICE_NEGO_FAIL), 0);
    stopMediaTalk(handle);
}

// Frames that bypass the agent on a host pair leave its consent checks alone: the session stays up
// well past the consent time-out while media flows, and once the viewer is gone and consent is
// lost no packet reaches the socket any more.
TEST(HolePunchConsent, ConsentHoldsWhileFramesBypassTheAgentAndStopsThemWhenLost) {
    fixtures::IceTestClient client(1);
    Recorder rec;
    int handle = 0;
    ASSERT_NO_FATAL_FAILURE(negotiate(client, 1, rec, handle));
    ASSERT_TRUE(client.waitReady(10s));

    std::vector<std::string> frame;
    for (unsigned k = 0; k < 10; ++k) frame.push_back(icetest::rtpPacket(96, k, std::string(1188, 'f')));
    std::vector<PeerPacket> views;
    for (const auto& p : frame) views.push_back({p.data(), static_cast<int>(p.size())});
    auto sendFor = [&](std::chrono::milliseconds span) {
        for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
            sendPackets(handle, PEER_DATA_VIDEO, views.data(), static_cast<int>(views.size()));
            std::this_thread::sleep_for(40ms);
        }
    };
    sendFor(35s);
    EXPECT_EQ(rec.waitFailure(0ms), 0) << "consent lost while the viewer was there";
    holepunch::SendCounts counts;
    ASSERT_EQ(holepunch::sendCounts(handle, &counts), 0);
    EXPECT_GT(counts.direct, 0u);
    EXPECT_EQ(counts.agent, 0u);
    EXPECT_TRUE(client.waitReceived(PEER_DATA_VIDEO, counts.direct, 5s));

    client.vanish();
    ASSERT_EQ(rec.waitFailure(60s), ICE_HEAT_BEAT_TIMEOUT);
    ASSERT_EQ(holepunch::sendCounts(handle, &counts), 0);
    sendFor(1s);
    holepunch::SendCounts after;
    ASSERT_EQ(holepunch::sendCounts(handle, &after), 0);
    EXPECT_EQ(after.direct, counts.direct) << "sent straight to a peer that withdrew consent";
    EXPECT_EQ(after.agent, counts.agent);
    stopMediaTalk(handle);
}

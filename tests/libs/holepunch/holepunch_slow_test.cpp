// Consent freshness runs on libnice's own timers, which cannot be scaled (about 10 s here), so this
// waits for real.

#include <gtest/gtest.h>

#include "ice_session.h"
#include "ice_test_client.h"

using namespace std::chrono_literals;
using icetest::Recorder;

TEST(HolePunchConsent, ViewerGoneAfterReadyGivesHeartbeatTimeoutOnce) {
    icetest::useLoopback(3s);
    fixtures::IceTestClient client(2);
    std::string offer = client.localSdp();
    ASSERT_FALSE(offer.empty());
    Recorder rec;
    int handle = reqMediaTalk(2, 1, "", "", "", "", &Recorder::onState, &rec);
    ASSERT_NE(handle, 0);
    ASSERT_TRUE(rec.waitState(ICE_STATE_GET_SDP_SUCCESS, 5s));
    inputRemoteSdp(handle, offer.c_str(), static_cast<int>(offer.size()));
    ASSERT_GT(client.setRemoteSdp(rec.sdpNow()), 0);
    ASSERT_TRUE(rec.waitState(ICE_NEGO_SUCCESS, 10s));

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

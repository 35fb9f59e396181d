// The loop pool under load: many ICE sessions share the pool's fixed threads, and running out of
// descriptors fails sessions one by one (refused or state 2) instead of ending the process.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <vector>

#include "ice_session.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// With a soft limit of 128 descriptors, 300 sessions (viewers that never answer) are more than the
// process can hold: the process stays up, the sessions that got their sockets gather, the rest are
// refused or fail, the pool keeps its two threads, and every session stops cleanly.
TEST(HolePunchPool, MoreSessionsThanDescriptorsNeitherCrashNorAddThreads) {
    icetest::useLoopback(10s);
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

    constexpr int kSessions = 300;
    std::vector<std::unique_ptr<icetest::Recorder>> recs;  // of the sessions that started
    std::vector<int> handles;
    int refused = 0;
    for (int i = 0; i < kSessions; ++i) {
        auto rec = std::make_unique<icetest::Recorder>();
        int h = reqMediaTalk(1, 1, "", "", "", "", &icetest::Recorder::onState, rec.get());
        if (h == 0) {
            ++refused;
            continue;
        }
        handles.push_back(h);
        recs.push_back(std::move(rec));
    }
    // Counted before any session closes: GLib's helper threads, started later from a loop thread, inherit
    // its name.
    EXPECT_EQ(holepunch::loopThreadCount(), 2);
    EXPECT_EQ(testutil::threadsNamed("ice-loop-"), 2);
    int gathered = 0, failed = 0;
    for (auto& rec : recs) {
        auto& r = *rec;
        if (r.waitState(ICE_STATE_GET_SDP_SUCCESS, 2s))
            ++gathered;
        else if (r.waitState(ICE_STATE_INIT_FAIL, 100ms))
            ++failed;
    }
    EXPECT_GT(gathered, 10);
    EXPECT_GT(failed + refused, 0) << "the limit was never reached";
    EXPECT_EQ(gathered + failed + refused, kSessions);
    for (int h : handles) stopMediaTalk(h);
    EXPECT_EQ(holepunch::sessionCount(), 0);

    // Descriptors are back: a session starts and gathers again.
    icetest::Recorder again;
    int h = reqMediaTalk(1, 1, "", "", "", "", &icetest::Recorder::onState, &again);
    ASSERT_NE(h, 0);
    EXPECT_TRUE(again.waitState(ICE_STATE_GET_SDP_SUCCESS, 5s));
    stopMediaTalk(h);
}

}  // namespace

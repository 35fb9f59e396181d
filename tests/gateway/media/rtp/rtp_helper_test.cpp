/*
 * Checks RtpHelper's lifecycle and routing, then its behaviour with the real library. The helper
 * takes an RtpApi table of eight functions, and Fake fills it with recorders, so tests compare the
 * exact sequence of "name(handle,type)" strings. The recorded calls show init creating the video
 * packetizer (type 2), the audio packetizer (1), the audio unpacketizer (3) and the video
 * unpacketizer (4), in that order. The Library tests use default-constructed helpers,
 * cross-connect two of them, feed one from two threads, and release one while another thread
 * packetizes.
 */
#include "media/rtp/rtp_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using zvmg::RtpApi;
using zvmg::RtpHelper;

// A stand-in library that records every call and can refuse to create handles of chosen types.
struct Fake {
    // Fake's state is static and shared by all tests: calls logs each call, failing lists types
    // whose init returns the failure handle 0, and next numbers handles from 100 in creation
    // order, so a full init yields 100 to 103.
    static inline std::vector<std::string> calls;
    static inline std::set<int> failing;
    static inline RtpHandle next = 100;

    static void reset() {
        calls.clear();
        failing.clear();
        next = 100;
    }
    static std::string call(const char* name, RtpHandle h, int type) {
        return std::string(name) + "(" + std::to_string(h) + "," + std::to_string(type) + ")";
    }
    static RtpHandle initP(int type) {
        calls.push_back(call("initP", 0, type));
        return failing.count(type) ? 0 : next++;
    }
    static RtpHandle initU(int type) {
        calls.push_back(call("initU", 0, type));
        return failing.count(type) ? 0 : next++;
    }
    static int unInitP(RtpHandle h, int type) {
        calls.push_back(call("unInitP", h, type));
        return 0;
    }
    static int unInitU(RtpHandle h, int type) {
        calls.push_back(call("unInitU", h, type));
        return 0;
    }
    static int pack(RtpHandle h, int type, const char*, int) {
        calls.push_back(call("pack", h, type));
        return 0;
    }
    static int unpack(RtpHandle h, int type, const char*, int) {
        calls.push_back(call("unpack", h, type));
        return 0;
    }
    static int setP(RtpHandle h, int type, RtpPacketCallBack, void*) {
        calls.push_back(call("setP", h, type));
        return 0;
    }
    static int setU(RtpHandle h, int type, RtpPayloadCallBack, void*) {
        calls.push_back(call("setU", h, type));
        return 0;
    }
    static const RtpApi api;
};
// Aggregate order of RtpApi: the packetizer's init, uninit, pack and callback setter, then the
// unpacketizer's four in the same order.
const RtpApi Fake::api{Fake::initP, Fake::unInitP, Fake::pack,   Fake::setP,
                       Fake::initU, Fake::unInitU, Fake::unpack, Fake::setU};

using Calls = std::vector<std::string>;

class RtpHelperOrder : public ::testing::Test {
  protected:
    // Static state would otherwise leak between tests.
    void SetUp() override { Fake::reset(); }
};

// Cases cover each of the four creations failing in turn, expecting -1 to -4 by creation position,
// so the return value tells how far init got.
TEST_F(RtpHelperOrder, InitStopsAtTheFirstFailureAndLaterCreatesOnlyWhatIsMissing) {
    const struct {
        int failingType;
        bool packetizer;
        int result;
    } cases[] = {
        {MEDIA_VIDEO, true, -1}, {MEDIA_AUDIO, true, -2}, {RTP_AUDIO, false, -3}, {RTP_VIDEO, false, -4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        Fake::reset();
        Fake::failing = {c.failingType};
        {
            RtpHelper helper(Fake::api);
            EXPECT_EQ(helper.init(), c.result);
            EXPECT_EQ(Fake::calls.back(), Fake::call(c.packetizer ? "initP" : "initU", 0, c.failingType));
            Fake::failing.clear();
            Fake::calls.clear();
            EXPECT_EQ(helper.init(), 0);
            // All four handles now exist, so a third init must make no call.
            EXPECT_EQ(helper.init(), 0);  // nothing missing: no call
        }
        // The second init began with the handle that had failed; the destructor released all four.
        ASSERT_FALSE(Fake::calls.empty());
        EXPECT_EQ(Fake::calls.front(), Fake::call(c.packetizer ? "initP" : "initU", 0, c.failingType));
        // From the failed handle to the last, then four releases.
        EXPECT_EQ(Fake::calls.size(), static_cast<std::size_t>(5 + c.result + 4));
    }
}

// With creation stopped at the audio unpacketizer, the packetizers 100 and 101 stay usable. Every
// unpacketizer operation does nothing, including kind 2's callback, because the video unpacketizer
// was never created either.
TEST_F(RtpHelperOrder, AudioUnpacketizerFailureKeepsThePacketizers) {
    Fake::failing = {RTP_AUDIO};
    RtpHelper helper(Fake::api);
    EXPECT_EQ(helper.init(), -3);
    EXPECT_EQ(Fake::calls, (Calls{"initP(0,2)", "initP(0,1)", "initU(0,3)"}));
    Fake::calls.clear();
    helper.rtpPacketize("x", 1, MEDIA_VIDEO);
    helper.rtpPacketize("x", 1, MEDIA_AUDIO);
    helper.rtpUnpacketize("x", 1, RTP_AUDIO);  // no audio unpacketizer: nothing unpacks
    helper.rtpUnpacketize("x", 1, RTP_VIDEO);
    helper.setRtpUnpacketCallBack(nullptr, 2, nullptr);
    EXPECT_EQ(Fake::calls, (Calls{"pack(100,2)", "pack(101,1)"}));
    Fake::failing.clear();
    Fake::calls.clear();
    EXPECT_EQ(helper.init(), 0);
    // Re-init creates only the two missing unpacketizers and keeps handles 100 and 101.
    EXPECT_EQ(Fake::calls, (Calls{"initU(0,3)", "initU(0,4)"}));
}

TEST_F(RtpHelperOrder, CallsGoToTheHandleOfTheirType) {
    RtpHelper helper(Fake::api);
    ASSERT_EQ(helper.init(),
              0);  // handles 100 video packetizer, 101 audio, 102 audio unpack, 103 video unpack
    Fake::calls.clear();
    // Only types 1 and 2 reach pack and only 3 and 4 reach unpack. Types 0 and 5, null data and
    // lengths of zero or less are dropped without a call.
    for (int type : {0, 1, 2, 3, 4, 5}) helper.rtpPacketize("x", 1, type);
    for (int type : {0, 1, 2, 3, 4, 5}) helper.rtpUnpacketize("x", 1, type);
    helper.rtpPacketize(nullptr, 1, MEDIA_VIDEO);
    helper.rtpPacketize("x", 0, MEDIA_VIDEO);
    helper.rtpUnpacketize(nullptr, 1, RTP_VIDEO);
    helper.rtpUnpacketize("x", -1, RTP_VIDEO);
    EXPECT_EQ(Fake::calls, (Calls{"pack(101,1)", "pack(100,2)", "unpack(102,3)", "unpack(103,4)"}));

    Fake::calls.clear();
    // The packet callback goes to both packetizers, audio first.
    helper.setRtpPacketCallBack(nullptr, nullptr);
    // Kind 2 selects the video unpacketizer; every other kind tried here, including 0, selects the
    // audio one.
    for (int kind : {2, 1, 3, 4, 0}) helper.setRtpUnpacketCallBack(nullptr, kind, nullptr);
    EXPECT_EQ(Fake::calls, (Calls{"setP(101,1)", "setP(100,2)", "setU(103,4)", "setU(102,3)", "setU(102,3)",
                                  "setU(102,3)", "setU(102,3)"}));
}

TEST_F(RtpHelperOrder, MissingHandlesSilenceTheirOperations) {
    Fake::failing = {MEDIA_AUDIO};
    RtpHelper helper(Fake::api);
    EXPECT_EQ(helper.init(), -2);  // only the video packetizer exists
    Fake::calls.clear();
    helper.rtpPacketize("x", 1, MEDIA_VIDEO);  // needs both packetizers
    // Only the existing video packetizer gets the callback, and the unpacket setter makes no call
    // because no unpacketizer exists.
    helper.setRtpPacketCallBack(nullptr, nullptr);
    helper.setRtpUnpacketCallBack(nullptr, 1, nullptr);
    EXPECT_EQ(Fake::calls, (Calls{"setP(100,2)"}));

    Fake::reset();
    Fake::failing = {MEDIA_VIDEO};
    RtpHelper none(Fake::api);
    // With no handle at all, setters and unInit make no calls.
    EXPECT_EQ(none.init(), -1);
    Fake::calls.clear();
    none.setRtpPacketCallBack(nullptr, nullptr);
    none.unInit();
    EXPECT_TRUE(Fake::calls.empty());
}

TEST_F(RtpHelperOrder, UnInitReleasesEachHandleOnceInOrder) {
    {
        RtpHelper helper(Fake::api);
        ASSERT_EQ(helper.init(), 0);
        Fake::calls.clear();
        helper.unInit();
        helper.unInit();
        // After unInit, a second unInit, packetizing and the destructor make no further calls.
        helper.rtpPacketize("x", 1, MEDIA_VIDEO);
    }
    EXPECT_EQ(Fake::calls, (Calls{"unInitP(100,2)", "unInitP(101,1)", "unInitU(102,3)", "unInitU(103,4)"}));
}

// With the real library: one helper packs, another unpacks what the first sent.
struct Session {
    // peer is the helper that unpacks whatever this session's helper packetizes, so payloads land
    // in the receiving session's vectors.
    RtpHelper helper;
    RtpHelper* peer = nullptr;
    std::vector<std::string> audio, video;
    // inside counts payload callbacks currently running, and overlaps counts entries made while
    // another was still running.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};

    static void onPacket(char* rtp, int len, int type, int, void* user) {
        auto* s = static_cast<Session*>(user);
        s->peer->rtpUnpacketize(rtp, len, type);
    }
    static void onPayload(const char* data, int len, int type, void* user) {
        auto* s = static_cast<Session*>(user);
        // A previous value other than 0 means another thread is inside the callback.
        if (s->inside.fetch_add(1) != 0) s->overlaps.fetch_add(1);
        (type == MEDIA_AUDIO ? s->audio : s->video).emplace_back(data, len);
        // Yielding widens the window so that two unserialized callers would likely overlap.
        std::this_thread::yield();
        s->inside.fetch_sub(1);
    }
    void setUp(RtpHelper* to) {
        peer = to;
        ASSERT_EQ(helper.init(), 0);
        helper.setRtpPacketCallBack(onPacket, this);
        // Kinds 2 and 1 register this session for video and audio payloads respectively.
        helper.setRtpUnpacketCallBack(onPayload, 2, this);
        helper.setRtpUnpacketCallBack(onPayload, 1, this);
    }
};

TEST(RtpHelperLibrary, MediaCrossesFromOneSessionToAnother) {
    Session a, b;
    a.setUp(&b.helper);
    b.setUp(&a.helper);
    // The video frame carries two start-code-prefixed units. The second is followed by 5000 bytes,
    // and b must rebuild all of it byte for byte.
    const std::string alaw(80, '\xd5');
    const std::string frame = std::string("\0\0\0\1\x67\x42\x00\x1f", 8) + std::string("\0\0\0\1\x65", 5) +
                              std::string(5000, '\x88');
    a.helper.rtpPacketize(alaw.data(), 80, MEDIA_AUDIO);
    a.helper.rtpPacketize(frame.data(), static_cast<int>(frame.size()), MEDIA_VIDEO);
    b.helper.rtpPacketize(alaw.data(), 40, MEDIA_AUDIO);
    // Delivery completes inside rtpPacketize, since the results are read right after the calls
    // with no waiting.
    EXPECT_EQ(b.audio, std::vector<std::string>{alaw});
    EXPECT_EQ(b.video, std::vector<std::string>{frame});
    EXPECT_EQ(a.audio, std::vector<std::string>{alaw.substr(0, 40)});
}

TEST(RtpHelperLibrary, TwoReceiveThreadsNeverUnpackAtOnce) {
    Session receiver;
    RtpHelper unused;
    receiver.setUp(&unused);
    // Packets from a real packetizer; each thread feeds its own copy of the stream.
    std::vector<std::string> packets;
    // Packets come straight from the library's free functions, so the receiver's helper is the
    // only one under test.
    RtpHandle p = initRtpPacketizer(MEDIA_AUDIO);
    setRtpPacketCallBack(
        p, MEDIA_AUDIO,
        [](char* rtp, int len, int, int, void* user) {
            static_cast<std::vector<std::string>*>(user)->emplace_back(rtp, len);
        },
        &packets);
    const std::string chunk(80, '\x55');
    for (int i = 0; i < 2000; ++i) rtpPacketizer(p, MEDIA_AUDIO, chunk.data(), 80);
    unInitRtpPacketizer(p, MEDIA_AUDIO);

    auto feed = [&] {
        for (const auto& pkt : packets)
            receiver.helper.rtpUnpacketize(pkt.data(), static_cast<int>(pkt.size()), RTP_AUDIO);
    };
    std::thread t1(feed), t2(feed);
    t1.join();
    t2.join();
    EXPECT_EQ(receiver.overlaps.load(), 0);
    // Sequence numbers repeat in the second copy, so duplicates may be dropped; at least one full
    // copy must arrive.
    EXPECT_GE(receiver.audio.size(), packets.size());  // the second copy repeats sequence numbers
}

// unInit on one thread while another is packetizing must stop packet callbacks once unInit has
// returned.
TEST(RtpHelperLibrary, UnInitWhileMediaFlowsEndsTheCallbacks) {
    struct Counter {
        std::atomic<bool> released{false};
        std::atomic<int> late{0};
        std::atomic<int> packets{0};
        static void onPacket(char*, int, int, int, void* user) {
            auto* c = static_cast<Counter*>(user);
            c->packets.fetch_add(1);
            // released is set only after unInit returns, so late counts only callbacks that began
            // after the release finished.
            if (c->released.load()) c->late.fetch_add(1);
        }
    } counter;
    RtpHelper helper;
    ASSERT_EQ(helper.init(), 0);
    helper.setRtpPacketCallBack(Counter::onPacket, &counter);
    const std::string frame = std::string("\0\0\0\1\x65", 5) + std::string(30000, '\x88');
    std::atomic<bool> stop{false};
    std::thread camera([&] {
        while (!stop.load()) helper.rtpPacketize(frame.data(), static_cast<int>(frame.size()), MEDIA_VIDEO);
    });
    while (counter.packets.load() < 100) std::this_thread::yield();
    helper.unInit();
    counter.released.store(true);
    // The camera thread may keep calling rtpPacketize on the released helper until stop is seen,
    // and those calls must produce no callbacks.
    stop.store(true);
    camera.join();
    EXPECT_EQ(counter.late.load(), 0);
}

}  // namespace

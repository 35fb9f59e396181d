/*
 * Tests the packetizer API for H.264 video and PCMA audio through the rtptest Sink, which records
 * each packet with its marker, type and buffer pointer. The video fixture opens a handle and
 * points its callback at the sink. Each case packs one access unit and rebuilds the NAL units from
 * the packets with nalsOf while checking the RTP header fields. Further tests check timestamps
 * across calls, one SSRC per handle, and the error codes returned for misused handles. The last
 * ones check calls made from inside the callback and release from another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "h264_clip.h"
#include "rtp/rtp.h"
#include "rtp_test_util.h"

namespace {

using rtptest::Sink;

// The length argument is needed because the literals begin with NUL bytes.
const std::string kSc4("\0\0\0\1", 4);
const std::string kSc3("\0\0\1", 3);

// A NAL unit of the given type and size with no 00 00 0x inside.
std::string nal(int header, std::size_t size) {
    std::string n(1, char(header));
    // Body bytes run from 1 to 254 and are never zero, so no start code can appear inside a NAL.
    for (std::size_t i = 1; i < size; ++i) n += char(1 + (i * 37) % 254);
    return n;
}

// Rebuilds the NAL units from single NAL unit and FU-A packets, checking each FU-A header.
std::vector<std::string> nalsOf(const std::vector<std::string>& packets) {
    std::vector<std::string> nals;
    // open is true between an FU-A start (S bit 0x80) and its end (E bit 0x40). Any single NAL
    // packet or new start while open is a failure.
    bool open = false;
    for (const auto& p : packets) {
        const std::string payload = rtptest::parse(p).payload;
        const int type = payload[0] & 0x1F;
        if (type != 28) {
            EXPECT_FALSE(open);
            nals.push_back(payload);
            continue;
        }
        const auto fu = static_cast<std::uint8_t>(payload[1]);
        if (fu & 0x80) {
            EXPECT_FALSE(open);
            // The rebuilt NAL header takes the F and NRI bits (0xE0) from the FU indicator and the
            // type (0x1F) from the FU header.
            nals.push_back(std::string(1, char((payload[0] & 0xE0) | (fu & 0x1F))));
            open = true;
        }
        EXPECT_TRUE(open);
        // The two bytes skipped are the FU indicator and the FU header.
        nals.back() += payload.substr(2);
        if (fu & 0x40) open = false;
    }
    EXPECT_FALSE(open);
    return nals;
}

class VideoPacketizer : public ::testing::Test {
  protected:
    void SetUp() override {
        h_ = initRtpPacketizer(MEDIA_VIDEO);
        ASSERT_NE(h_, 0);
        ASSERT_EQ(setRtpPacketCallBack(h_, MEDIA_VIDEO, Sink::onPacket, &sink_), 0);
    }
    void TearDown() override { unInitRtpPacketizer(h_, MEDIA_VIDEO); }
    int pack(const std::string& unit) {
        return rtpPacketizer(h_, MEDIA_VIDEO, unit.data(), static_cast<int>(unit.size()));
    }
    RtpHandle h_ = 0;
    Sink sink_;
};

TEST_F(VideoPacketizer, AccessUnitLayoutsGiveTheirNalUnits) {
    // idr at 3000 bytes needs FU-A, while p at 700 fits in one packet.
    const std::string sps = nal(0x67, 12), pps = nal(0x68, 5), idr = nal(0x65, 3000), p = nal(0x41, 700);
    struct Case {
        const char* name;
        std::string unit;
        std::vector<std::string> nals;
    };
    // The single-packet limit is 1188 payload bytes, 1200 minus the 12-byte header, so a 1189-byte
    // NAL is split. Extra zeros and empty NAL units yield nothing.
    const Case cases[] = {
        {"4-byte start codes", kSc4 + sps + kSc4 + pps + kSc4 + idr, {sps, pps, idr}},
        {"3-byte start codes", kSc3 + sps + kSc3 + pps + kSc3 + p, {sps, pps, p}},
        {"mixed start codes", kSc4 + p + kSc3 + p, {p, p}},
        {"no leading start code", p + kSc4 + pps, {p, pps}},
        {"single NAL unit without start code", idr, {idr}},
        {"extra zeros around start codes",
         std::string(3, '\0') + kSc4 + p + std::string(2, '\0') + kSc4 + pps + std::string(4, '\0'),
         {p, pps}},
        {"exactly the single packet limit", kSc4 + nal(0x41, 1188), {nal(0x41, 1188)}},
        {"one byte above it", kSc4 + nal(0x41, 1189), {nal(0x41, 1189)}},
        {"empty NAL units between start codes", kSc4 + kSc4 + p + kSc3 + kSc3, {p}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the sink is reset; the handle is kept, so its sequence numbers run on from earlier
        // cases, which is why they are checked against the first packet.
        sink_ = Sink{};
        ASSERT_EQ(pack(c.unit), 0);
        ASSERT_FALSE(sink_.packets.empty());
        EXPECT_EQ(nalsOf(sink_.packets), c.nals);
        const auto first = rtptest::parse(sink_.packets.front());
        for (std::size_t i = 0; i < sink_.packets.size(); ++i) {
            const auto r = rtptest::parse(sink_.packets[i]);
            EXPECT_LE(sink_.packets[i].size(), 1200u);
            EXPECT_EQ(r.version, 2);
            EXPECT_EQ(r.pt, 96);
            EXPECT_EQ(r.ts, first.ts);
            EXPECT_EQ(r.ssrc, first.ssrc);
            // Sequence numbers are consecutive modulo 2^16.
            EXPECT_EQ(r.seq, static_cast<std::uint16_t>(first.seq + i));
            const bool last = i + 1 == sink_.packets.size();
            // The marker is set only on the unit's last packet, both in the header and in the
            // callback argument.
            EXPECT_EQ(r.marker, last);
            EXPECT_EQ(sink_.markers[i], last ? 1 : 0);
            EXPECT_EQ(sink_.types[i], RTP_VIDEO);
        }
    }
}

TEST_F(VideoPacketizer, FuAFragmentsKeepNriAndFillPackets) {
    const std::string big = nal(0x25, 5000);  // NRI 1, IDR
    ASSERT_EQ(pack(kSc4 + big), 0);
    // 5000 - 1 = 4999 bytes. Each fragment carries 1200 - 12 - 2 = 1186, so four full packets
    // carry 4744 and the fifth carries 255.
    ASSERT_EQ(sink_.packets.size(), 5u);  // 4999 bytes after the header, 1186 a packet
    for (std::size_t i = 0; i < sink_.packets.size(); ++i) {
        const std::string payload = rtptest::parse(sink_.packets[i]).payload;
        // The 0x20 NRI bits of 0x25 are kept, and the type becomes 28, giving 0x3C.
        EXPECT_EQ(static_cast<std::uint8_t>(payload[0]), 0x20 | 28);
        const auto fu = static_cast<std::uint8_t>(payload[1]);
        EXPECT_EQ(fu & 0x1F, 5);
        EXPECT_EQ((fu & 0x80) != 0, i == 0);
        EXPECT_EQ((fu & 0x40) != 0, i == 4);
        if (i < 4) {
            EXPECT_EQ(sink_.packets[i].size(), 1200u);
        }
    }
    EXPECT_EQ(nalsOf(sink_.packets), std::vector<std::string>{big});
}

TEST_F(VideoPacketizer, NothingToSendGivesNoPacket) {
    // Inputs made only of zeros or start codes, down to a single zero byte, still return 0 but
    // send nothing.
    for (const std::string& unit : {std::string(4, '\0'), kSc4, kSc3 + kSc4, std::string(1, '\0')}) {
        EXPECT_EQ(pack(unit), 0);
    }
    EXPECT_TRUE(sink_.packets.empty());
}

TEST_F(VideoPacketizer, EachAccessUnitGetsItsOwnRisingTimestampAndSequenceContinues) {
    const std::string unit = kSc4 + nal(0x41, 2500);
    ASSERT_EQ(pack(unit), 0);
    ASSERT_EQ(pack(unit), 0);  // at once: still a later timestamp
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(pack(unit), 0);
    // 2499 bytes after the header need three fragments (1186 + 1186 + 127), so the units begin at
    // packets 0, 3 and 6.
    ASSERT_EQ(sink_.packets.size(), 9u);
    const auto a = rtptest::parse(sink_.packets[0]), b = rtptest::parse(sink_.packets[3]),
               c = rtptest::parse(sink_.packets[6]);
    EXPECT_GT(static_cast<std::int32_t>(b.ts - a.ts), 0);
    // 20 ms at 90 kHz is at least 1800 ticks.
    EXPECT_GE(static_cast<std::int32_t>(c.ts - b.ts), 20 * 90);  // a 90 kHz steady clock
    for (std::size_t i = 1; i < sink_.packets.size(); ++i) {
        EXPECT_EQ(rtptest::parse(sink_.packets[i]).seq, static_cast<std::uint16_t>(a.seq + i));
    }
    // One packet buffer per handle, reused for every packet.
    for (const char* b2 : sink_.buffers) EXPECT_EQ(b2, sink_.buffers[0]);
}

TEST(RtpPacketizer, PcmaPacketsCarryTheBytesAndCountSamples) {
    RtpHandle h = initRtpPacketizer(MEDIA_AUDIO);
    ASSERT_NE(h, 0);
    Sink sink;
    setRtpPacketCallBack(h, MEDIA_AUDIO, Sink::onPacket, &sink);
    std::string chunk(80, '\0'), big(3000, '\0');
    // The audio path copies bytes unchanged, so any pattern will do.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(0xD5 ^ i);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    ASSERT_EQ(rtpPacketizer(h, MEDIA_AUDIO, chunk.data(), 80), 0);
    ASSERT_EQ(rtpPacketizer(h, MEDIA_AUDIO, chunk.data(), 80), 0);
    ASSERT_EQ(rtpPacketizer(h, MEDIA_AUDIO, big.data(), 3000), 0);
    unInitRtpPacketizer(h, MEDIA_AUDIO);

    // Each call is cut into payloads of at most 1188 bytes, so 3000 becomes 1188 + 1188 + 624.
    ASSERT_EQ(sink.packets.size(), 5u);  // 80, 80, then 1188 + 1188 + 624
    const std::size_t sizes[] = {80, 80, 1188, 1188, 624};
    const auto first = rtptest::parse(sink.packets[0]);
    std::uint32_t samples = 0;
    std::string carried;
    for (std::size_t i = 0; i < 5; ++i) {
        const auto r = rtptest::parse(sink.packets[i]);
        // Payload type 8 is the static type for PCMA, and audio packets never carry a marker.
        EXPECT_EQ(r.pt, 8);
        EXPECT_FALSE(r.marker);
        EXPECT_EQ(sink.types[i], RTP_AUDIO);
        EXPECT_EQ(r.seq, static_cast<std::uint16_t>(first.seq + i));
        // The timestamp advances by one per payload byte, one sample a byte, across calls as well
        // as within one.
        EXPECT_EQ(r.ts, first.ts + samples);
        EXPECT_EQ(r.payload.size(), sizes[i]);
        samples += static_cast<std::uint32_t>(r.payload.size());
        carried += r.payload;
    }
    EXPECT_EQ(carried, chunk + chunk + big);
}

TEST(RtpPacketizer, EachPacketizerHasItsOwnSsrc) {
    std::vector<RtpHandle> handles;
    std::vector<Sink> sinks(4);
    for (auto& s : sinks) {
        handles.push_back(initRtpPacketizer(MEDIA_VIDEO));
        setRtpPacketCallBack(handles.back(), MEDIA_VIDEO, Sink::onPacket, &s);
        const std::string unit = kSc4 + nal(0x41, 10);
        rtpPacketizer(handles.back(), MEDIA_VIDEO, unit.data(), static_cast<int>(unit.size()));
    }
    for (std::size_t i = 1; i < sinks.size(); ++i) {
        EXPECT_NE(rtptest::parse(sinks[i].packets[0]).ssrc, rtptest::parse(sinks[0].packets[0]).ssrc);
    }
    for (auto h : handles) unInitRtpPacketizer(h, MEDIA_VIDEO);
}

TEST(RtpHandles, WrongCallsAreRefusedWithTheirCodes) {
    // Each of these types is refused with handle 0, the failure value.
    for (int type : {0, 3, 4, 5, -1}) EXPECT_EQ(initRtpPacketizer(type), 0) << type;
    for (int type : {0, 1, 2, 5, -1}) EXPECT_EQ(initRtpUnpacketizer(type), 0) << type;

    RtpHandle p = initRtpPacketizer(MEDIA_VIDEO);
    RtpHandle u = initRtpUnpacketizer(RTP_AUDIO);
    ASSERT_NE(p, 0);
    ASSERT_NE(u, 0);
    EXPECT_NE(p, u);
    const char byte = 0x41;
    // The codes pinned here are: -1 for an unknown or released handle, and -2 for a type that does
    // not match the handle or a handle of the other kind. -3 is for a null pointer or a length of
    // zero or less.
    EXPECT_EQ(rtpPacketizer(p, MEDIA_AUDIO, &byte, 1), -2);
    EXPECT_EQ(rtpPacketizer(u, RTP_AUDIO, &byte, 1), -2);  // an unpacketizer's handle and type
    EXPECT_EQ(rtpUnpacketizer(p, MEDIA_VIDEO, &byte, 1), -2);
    EXPECT_EQ(unInitRtpUnpacketizer(p, MEDIA_VIDEO), -2);
    EXPECT_EQ(setRtpUnpacketCallBack(p, MEDIA_VIDEO, nullptr, nullptr), -2);
    EXPECT_EQ(rtpPacketizer(p, MEDIA_VIDEO, nullptr, 1), -3);
    EXPECT_EQ(rtpPacketizer(p, MEDIA_VIDEO, &byte, 0), -3);
    EXPECT_EQ(rtpUnpacketizer(u, RTP_VIDEO, &byte, 1), -2);
    EXPECT_EQ(rtpUnpacketizer(u, RTP_AUDIO, &byte, -5), -3);
    EXPECT_EQ(rtpPacketizer(987654321, MEDIA_VIDEO, &byte, 1), -1);
    EXPECT_EQ(unInitRtpPacketizer(p, MEDIA_AUDIO), -2);
    EXPECT_EQ(unInitRtpPacketizer(p, MEDIA_VIDEO), 0);
    // A second release of the same handle gives -1, as does any later use of it.
    EXPECT_EQ(unInitRtpPacketizer(p, MEDIA_VIDEO), -1);
    EXPECT_EQ(rtpPacketizer(p, MEDIA_VIDEO, &byte, 1), -1);
    EXPECT_EQ(setRtpPacketCallBack(p, MEDIA_VIDEO, nullptr, nullptr), -1);
    EXPECT_EQ(unInitRtpUnpacketizer(u, RTP_AUDIO), 0);
    EXPECT_EQ(getRtpUnpacketizerStats(u, nullptr), -3);
}

// A callback that packs on its own handle is refused; one that releases the handle ends the call.
struct Reentry {
    RtpHandle handle = 0;
    int packets = 0;
    int nestedResult = 0;
    bool release = false;
    int releaseResult = 1;
    // A nested pack call from inside the callback gets -4. A release there succeeds, and the outer
    // call then returns 0 without delivering its remaining packets.
    static void onPacket(char*, int, int, int, void* user) {
        auto* r = static_cast<Reentry*>(user);
        ++r->packets;
        const char byte = 0x41;
        if (r->release) {
            r->releaseResult = unInitRtpPacketizer(r->handle, MEDIA_VIDEO);
        } else {
            r->nestedResult = rtpPacketizer(r->handle, MEDIA_VIDEO, &byte, 1);
        }
    }
};

TEST(RtpHandles, CallsFromInsideTheOwnCallback) {
    // 3999 bytes after the header make four fragments: 3 × 1186 + 441.
    const std::string unit = kSc4 + nal(0x41, 4000);  // four packets
    Reentry nested;
    nested.handle = initRtpPacketizer(MEDIA_VIDEO);
    setRtpPacketCallBack(nested.handle, MEDIA_VIDEO, Reentry::onPacket, &nested);
    EXPECT_EQ(rtpPacketizer(nested.handle, MEDIA_VIDEO, unit.data(), static_cast<int>(unit.size())), 0);
    EXPECT_EQ(nested.packets, 4);
    // Every one of the four nested calls is refused; this holds the last one's result.
    EXPECT_EQ(nested.nestedResult, -4);
    EXPECT_EQ(unInitRtpPacketizer(nested.handle, MEDIA_VIDEO), 0);

    Reentry releasing;
    releasing.release = true;
    releasing.handle = initRtpPacketizer(MEDIA_VIDEO);
    setRtpPacketCallBack(releasing.handle, MEDIA_VIDEO, Reentry::onPacket, &releasing);
    EXPECT_EQ(rtpPacketizer(releasing.handle, MEDIA_VIDEO, unit.data(), static_cast<int>(unit.size())), 0);
    EXPECT_EQ(releasing.releaseResult, 0);
    // The other three packets of the unit are never delivered.
    EXPECT_EQ(releasing.packets, 1);  // no callback after the release
}

// Release from another thread while packets flow: once unInit returns, no callback runs.
struct Racing {
    std::atomic<bool> released{false};
    std::atomic<int> late{0};
    std::atomic<int> packets{0};
    // The yield between counting and reading released widens the window in which a callback could
    // still be running while the release happens.
    static void onPacket(char*, int, int, int, void* user) {
        auto* r = static_cast<Racing*>(user);
        r->packets.fetch_add(1);
        std::this_thread::yield();
        if (r->released.load()) r->late.fetch_add(1);
    }
};

TEST(RtpHandles, NoCallbackAfterReleaseReturns) {
    // 19999 bytes after the header make 17 packets per call, so packets flow nearly all the time.
    const std::string unit = kSc4 + nal(0x41, 20000);
    for (int round = 0; round < 20; ++round) {
        Racing racing;
        RtpHandle h = initRtpPacketizer(MEDIA_VIDEO);
        setRtpPacketCallBack(h, MEDIA_VIDEO, Racing::onPacket, &racing);
        std::atomic<bool> stop{false};
        std::thread media([&] {
            while (!stop.load()) {
                // The loop ends once the packetizer reports an error, which happens after the
                // release.
                if (rtpPacketizer(h, MEDIA_VIDEO, unit.data(), static_cast<int>(unit.size())) != 0) break;
            }
        });
        while (racing.packets.load() < 10) std::this_thread::yield();
        EXPECT_EQ(unInitRtpPacketizer(h, MEDIA_VIDEO), 0);
        // released is set only after unInit has returned, so any callback that later sees it set
        // would count as late.
        racing.released.store(true);
        stop.store(true);
        media.join();
        EXPECT_EQ(racing.late.load(), 0);
    }
}

}  // namespace

/*
 * Checks the RTP unpacketizer against packets built by rtp_test_util: malformed input is dropped
 * and counted, audio payloads pass in sequence order with repeats removed, and H.264 video is
 * rebuilt into access units of start-code-prefixed NAL units from single, STAP-A and FU-A
 * payloads. The Unpack fixture opens one unpacketizer per test with open(), routes its output into
 * out_, and frees it in TearDown, so feed and unit must come after open. Loss, sequence wrap,
 * timestamp and source changes, the size limit and a packetizer round trip are judged through the
 * stats counters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/rtp.h"
#include "rtp_test_util.h"

namespace {

using rtptest::Header;
using rtptest::packet;
using rtptest::Payloads;

// The prefix expected before every NAL unit in an access unit the unpacketizer emits.
const std::string kSc4("\0\0\0\1", 4);

// Builds a NAL unit of size bytes: the header byte, then 1 + (i*53)%254, always 1 to 254, so the
// body holds no zero byte; for i = 5 that is 1 + 265%254 = 12.
std::string nal(int header, std::size_t size) {
    std::string n(1, char(header));
    for (std::size_t i = 1; i < size; ++i) n += char(1 + (i * 53) % 254);
    return n;
}

// FU-A fragments of a NAL unit, `chunk` payload bytes each.
std::vector<std::string> fuA(const std::string& n, std::size_t chunk) {
    // Starts at byte 1 because the NAL header is not sent as is: its top three bits go into the
    // indicator with type 28, and its type into the FU header, with 0x80 on the first fragment and
    // 0x40 on the last. A 4000-byte unit with chunk 1000 has 3999 body bytes and gives 4 fragments
    // at 1, 1001, 2001 and 3001, the last 999 bytes long.
    std::vector<std::string> out;
    for (std::size_t pos = 1; pos < n.size(); pos += chunk) {
        std::string f;
        f += char((n[0] & 0xE0) | 28);
        const bool first = pos == 1, last = pos + chunk >= n.size();
        f += char((first ? 0x80 : 0) | (last ? 0x40 : 0) | (n[0] & 0x1F));
        f += n.substr(pos, chunk);
        out.push_back(f);
    }
    return out;
}

class Unpack : public ::testing::Test {
  public:
    void open(int type) {
        type_ = type;
        h_ = initRtpUnpacketizer(type);
        ASSERT_NE(h_, 0);
        ASSERT_EQ(setRtpUnpacketCallBack(h_, type, Payloads::onPayload, &out_), 0);
    }
    void TearDown() override {
        if (h_) unInitRtpUnpacketizer(h_, type_);
    }
    void feed(const std::string& p) { ASSERT_EQ(rtptest::feed(h_, type_, p), 0); }
    // Sends payloads as consecutive packets of one access unit, the marker on the last.
    void unit(std::uint16_t& seq, std::uint32_t ts, const std::vector<std::string>& payloads,
              bool marker = true) {
        // seq is advanced in place, so a later call carries on the numbering; with marker false no
        // packet is marked.
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            feed(packet(seq++, ts, marker && i + 1 == payloads.size(), payloads[i]));
        }
    }
    RtpHandle h_ = 0;
    int type_ = 0;
    Payloads out_;
};

TEST_F(Unpack, HostilePacketsAreDroppedWithoutReadingPastTheirEnd) {
    auto withHeader = [](Header h, const std::string& payload) { return packet(h, payload); };
    Header cc15;
    cc15.csrcCount = 15;
    Header longExtension;
    longExtension.extensionWords = 100;
    Header paddingOnly;
    paddingOnly.padding = 4;
    Header rtcpLike;
    rtcpLike.marker = true;
    rtcpLike.pt = 72;  // RTCP sender report read as RTP
    std::string cc15Short = withHeader(cc15, "").substr(0, 20);
    std::string extensionShort = withHeader(longExtension, "").substr(0, 40);
    std::string extensionNoHeader = withHeader(longExtension, "").substr(0, 14);
    std::string padded = withHeader(Header{}, nal(0x41, 10));
    padded[0] = char(padded[0] | 0x20);
    padded.back() = char(200);  // padding longer than the payload
    std::string paddingZero = withHeader(Header{}, nal(0x41, 10));
    paddingZero[0] = char(paddingZero[0] | 0x20);
    paddingZero.back() = 0;
    std::string version1 = packet(1, 1, true, nal(0x41, 10));
    version1[0] = char(0x40);

    // H.264 payload faults concern only the video unpacketizer; audio passes any payload on.
    constexpr bool kHeader = false, kPayload = true;
    // Each case goes alone to a fresh video and a fresh audio unpacketizer. Header cases cut
    // packets inside declared parts: the CC=15 header needs 12 + 60 bytes but keeps 20, the
    // 100-word extension needs 416 bytes after the fixed header but keeps 40, and a 14-byte cut
    // ends inside the extension header.
    const struct {
        const char* name;
        std::string bytes;
        bool payloadFault;
    } cases[] = {
        {"one byte", std::string(1, '\x80'), kHeader},
        {"eleven bytes", packet(1, 1, true, "").substr(0, 11), kHeader},
        {"header only", packet(1, 1, true, ""), kHeader},
        {"version 1", version1, kHeader},
        {"CC=15 in a 20-byte packet", cc15Short, kHeader},
        {"extension longer than the packet", extensionShort, kHeader},
        {"extension header cut", extensionNoHeader, kHeader},
        {"padding longer than the payload", padded, kHeader},
        {"padding count 0", paddingZero, kHeader},
        {"padding is the whole payload", withHeader(paddingOnly, ""), kHeader},
        {"RTCP on the same port", withHeader(rtcpLike, nal(0x41, 20)), kHeader},
        {"STAP-A size past the end", packet(1, 1, true, std::string("\x18\x00\x09\x41\x01", 5)), kPayload},
        {"STAP-A zero size", packet(1, 1, true, std::string("\x18\x00\x00\x41", 4)), kPayload},
        {"STAP-A odd trailing byte", packet(1, 1, true, std::string("\x18\x00\x01\x41\x00", 5)), kPayload},
        {"STAP-A without units", packet(1, 1, true, std::string("\x18", 1)), kPayload},
        {"FU-A without header", packet(1, 1, true, std::string("\x7c", 1)), kPayload},
        {"FU-A header only", packet(1, 1, true, std::string("\x7c\x85", 2)), kPayload},
        {"FU-A start and end", packet(1, 1, true, std::string("\x7c\xc5\x01\x02", 4)), kPayload},
        {"NAL type 0", packet(1, 1, true, std::string("\x00\x01\x02", 3)), kPayload},
        {"STAP-B", packet(1, 1, true, std::string("\x19\x00\x00\x00\x01\x41", 6)), kPayload},
        {"MTAP16", packet(1, 1, true, std::string("\x1a\x01", 2)), kPayload},
        {"FU-B", packet(1, 1, true, std::string("\x1d\x85\x00\x00\x01", 5)), kPayload},
        {"type 30", packet(1, 1, true, std::string("\x1e\x01", 2)), kPayload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int type : {RTP_VIDEO, RTP_AUDIO}) {
            RtpHandle h = initRtpUnpacketizer(type);
            Payloads out;
            setRtpUnpacketCallBack(h, type, Payloads::onPayload, &out);
            EXPECT_EQ(rtptest::feed(h, type, c.bytes), 0);
            const RtpUnpacketizerStats s = rtptest::stats(h);
            unInitRtpUnpacketizer(h, type);
            // Audio is checked only on header faults, because it passes H.264 payload faults on;
            // video must emit nothing and count one malformed packet in every case.
            if (type == RTP_VIDEO || !c.payloadFault) {
                EXPECT_TRUE(out.units.empty()) << (type == RTP_VIDEO ? "video" : "audio");
                EXPECT_EQ(s.malformed, 1u);
            }
        }
    }
}

// The packet holds 12 header bytes, 12 CSRC bytes, 4 + 8 extension bytes, the payload and 7
// padding bytes; only the 10 payload bytes may come out.
TEST_F(Unpack, HeaderExtrasAreSkippedExactly) {
    open(RTP_AUDIO);
    Header h;
    h.csrcCount = 3;
    h.extensionWords = 2;
    h.padding = 7;
    h.pt = 8;
    feed(packet(h, "alaw-bytes"));
    ASSERT_EQ(out_.units, std::vector<std::string>{"alaw-bytes"});
    EXPECT_EQ(out_.types[0], MEDIA_AUDIO);
}

// Both the second 65535 and the late 65500 count as duplicates, since 65500 is 36 behind 0 after
// the wrap. The jump from 0 to 3 is a gap and not a repeat, so d still passes.
TEST_F(Unpack, AudioPayloadsPassInOrderAndRepeatsAreDropped) {
    open(RTP_AUDIO);
    feed(packet(65534, 0, false, "a"));
    feed(packet(65535, 80, false, "b"));
    feed(packet(65535, 80, false, "b"));   // repeated
    feed(packet(0, 160, false, "c"));      // wraps
    feed(packet(65500, 0, false, "old"));  // late
    feed(packet(3, 400, false, "d"));      // after a gap
    EXPECT_EQ(out_.units, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(rtptest::stats(h_).duplicate, 2u);
}

TEST_F(Unpack, SingleStapAndFuABuildOneAccessUnit) {
    open(RTP_VIDEO);
    const std::string sps = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 3000), sei = nal(0x06, 30);
    // STAP-A payload: one leading byte, then each unit with a two-byte big-endian size before it;
    // the SPS is 10 bytes and the PPS 4.
    std::string stap("\x78", 1);
    for (const std::string* n : {&sps, &pps}) {
        stap += char(n->size() >> 8);
        stap += char(n->size());
        stap += *n;
    }
    std::vector<std::string> payloads{sei, stap};
    for (const auto& f : fuA(idr, 1000)) payloads.push_back(f);
    std::uint16_t seq = 100;
    // Five packets, seq 100 to 104, share one timestamp with the marker on the last; the output
    // keeps packet order: SEI, SPS, PPS, then the rebuilt IDR.
    unit(seq, 9000, payloads);
    ASSERT_EQ(out_.units.size(), 1u);
    EXPECT_EQ(out_.units[0], kSc4 + sei + kSc4 + sps + kSc4 + pps + kSc4 + idr);
    EXPECT_EQ(out_.types[0], MEDIA_VIDEO);
}

TEST_F(Unpack, FuAMissingAMiddleFragmentIsDroppedAndTheRestKept) {
    open(RTP_VIDEO);
    const std::string a = nal(0x41, 50), b = nal(0x41, 60), big = nal(0x41, 4000);
    auto fragments = fuA(big, 1000);
    ASSERT_EQ(fragments.size(), 4u);
    std::uint16_t seq = 10;
    feed(packet(seq++, 1, false, a));
    feed(packet(seq++, 1, false, fragments[0]));
    feed(packet(seq++, 1, false, fragments[1]));
    // Seq 13 is skipped, so fragments[3] arrives after a gap inside the FU-A unit.
    seq++;  // fragments[2] lost
    feed(packet(seq++, 1, false, fragments[3]));
    feed(packet(seq++, 1, true, b));
    ASSERT_EQ(out_.units.size(), 1u);
    // The broken FU-A unit counts as one drop, and the single NAL units before and after it stay
    // in the access unit.
    EXPECT_EQ(out_.units[0], kSc4 + a + kSc4 + b);
    EXPECT_EQ(rtptest::stats(h_).dropped, 1u);

    // The next access unit is whole again.
    unit(seq, 2, fuA(big, 1000));
    ASSERT_EQ(out_.units.size(), 2u);
    EXPECT_EQ(out_.units[1], kSc4 + big);
}

TEST_F(Unpack, FuAWithoutStartOrEndIsDropped) {
    open(RTP_VIDEO);
    const std::string big = nal(0x45, 3000), p = nal(0x41, 20);
    auto f = fuA(big, 1000);
    std::uint16_t seq = 1;
    // In the first unit the first fragment seen has no start bit. In the second, a single NAL unit
    // comes before any end fragment. In the third, the marker arrives before the end. Each broken
    // FU-A counts as one drop, and the third unit emits nothing because its only NAL unit was the
    // broken one.
    unit(seq, 1, {f[1], f[2], p});  // start lost before the first packet seen
    unit(seq, 2, {f[0], f[1], p});  // end never comes
    unit(seq, 3, {f[0], f[1]});     // marker on a middle fragment
    ASSERT_EQ(out_.units.size(), 2u);
    EXPECT_EQ(out_.units[0], kSc4 + p);
    EXPECT_EQ(out_.units[1], kSc4 + p);
    EXPECT_EQ(rtptest::stats(h_).dropped, 3u);
}

TEST_F(Unpack, SequenceWrapInsideAFuAUnit) {
    open(RTP_VIDEO);
    const std::string big = nal(0x65, 4000);
    std::uint16_t seq = 65534;
    unit(seq, 77, fuA(big, 1000));  // 65534, 65535, 0, 1
    ASSERT_EQ(out_.units.size(), 1u);
    EXPECT_EQ(out_.units[0], kSc4 + big);
    const RtpUnpacketizerStats s = rtptest::stats(h_);
    EXPECT_EQ(s.dropped + s.malformed + s.duplicate, 0u);
}

TEST_F(Unpack, RepeatedPacketIsNotAddedTwice) {
    open(RTP_VIDEO);
    const std::string a = nal(0x41, 40);
    feed(packet(5, 1, false, a));
    feed(packet(5, 1, false, a));
    // Seq 6 carries the same payload under a new number, so a appears twice in the unit and only
    // seq 5's repeat is dropped.
    feed(packet(6, 1, true, a));
    ASSERT_EQ(out_.units.size(), 1u);
    EXPECT_EQ(out_.units[0], kSc4 + a + kSc4 + a);
    EXPECT_EQ(rtptest::stats(h_).duplicate, 1u);
}

TEST_F(Unpack, NewTimestampEndsAnAccessUnitWhoseMarkerWasLost) {
    open(RTP_VIDEO);
    const std::string a = nal(0x41, 40), b = nal(0x41, 41);
    feed(packet(1, 1000, false, a));
    EXPECT_TRUE(out_.units.empty());
    // Timestamp 4000 closes the unit at 1000 although it had no marker, so both units come out in
    // order on this one packet.
    feed(packet(2, 4000, true, b));
    EXPECT_EQ(out_.units, (std::vector<std::string>{kSc4 + a, kSc4 + b}));
}

TEST_F(Unpack, NewSourceDropsTheHalfBuiltUnit) {
    open(RTP_VIDEO);
    const std::string a = nal(0x41, 40), b = nal(0x41, 41);
    feed(packet(1, 1000, false, a));
    Header other;
    other.ssrc = 0x99;
    other.seq = 40000;
    other.ts = 1000;
    other.marker = true;
    // Same timestamp and a marker, but another SSRC: the half-built unit from the default source
    // counts as dropped and b stands alone.
    feed(packet(other, b));
    EXPECT_EQ(out_.units, std::vector<std::string>{kSc4 + b});
    EXPECT_EQ(rtptest::stats(h_).dropped, 1u);
}

TEST_F(Unpack, AccessUnitAboveTheLimitIsDropped) {
    open(RTP_VIDEO);
    const std::string huge = nal(0x65, rtp::kMaxAccessUnit + 1000);
    std::uint16_t seq = 1;
    // Fragments of 1186 bytes with the marker on the last; the oversized unit counts as one drop
    // and emits nothing, and the next unit still comes through.
    unit(seq, 1, fuA(huge, 1186));
    EXPECT_TRUE(out_.units.empty());
    EXPECT_EQ(rtptest::stats(h_).dropped, 1u);
    const std::string small = nal(0x41, 100);
    unit(seq, 2, {small});
    EXPECT_EQ(out_.units, std::vector<std::string>{kSc4 + small});
}

TEST_F(Unpack, PacketizerOutputRoundTrips) {
    open(RTP_VIDEO);
    RtpHandle p = initRtpPacketizer(MEDIA_VIDEO);
    // The callback captures nothing and reaches the fixture through user. It feeds each packet to
    // the unpacketizer as it is made, so every input unit must come back byte for byte.
    setRtpPacketCallBack(
        p, MEDIA_VIDEO,
        [](char* rtp, int len, int, int, void* user) {
            auto* self = static_cast<Unpack*>(user);
            rtptest::feed(self->h_, self->type_, std::string(rtp, len));
        },
        this);
    const std::vector<std::string> units{kSc4 + nal(0x67, 9) + kSc4 + nal(0x68, 4) + kSc4 + nal(0x65, 9000),
                                         kSc4 + nal(0x41, 800) + kSc4 + nal(0x41, 1500), kSc4 + nal(0x41, 1)};
    for (const auto& u : units) rtpPacketizer(p, MEDIA_VIDEO, u.data(), static_cast<int>(u.size()));
    unInitRtpPacketizer(p, MEDIA_VIDEO);
    EXPECT_EQ(out_.units, units);
}

}  // namespace

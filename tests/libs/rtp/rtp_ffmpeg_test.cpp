// Our H.264 packets against a real decoder: ffmpeg receives them over UDP on 127.0.0.1 and must decode
// exactly the frames it decodes from the clip file; our unpacketizer must rebuild the clip's access units.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ffmpeg_rtp_sink.h"
#include "h264_clip.h"
#include "rtp/rtp.h"
#include "test_util.h"

namespace {

using Packet = std::string;

// perUnit holds one vector per access unit. packetize opens it before packing that unit, so
// collect appends to the current unit. markers runs flat over all units.
struct Packets {
    std::vector<std::vector<Packet>> perUnit;
    std::vector<int> markers;
};

void collect(char* rtp, int len, int type, int marker, void* user) {
    auto* p = static_cast<Packets*>(user);
    EXPECT_EQ(type, RTP_VIDEO);
    // The bytes are copied at once, because the packetizer reuses one packet buffer per handle, as
    // its own tests check.
    p->perUnit.back().emplace_back(rtp, len);
    p->markers.push_back(marker);
}

// Each access unit is packed in its own rtpPacketizer call on one handle. So the sequence numbers
// run on across units, while each unit gets its own timestamp and marker, as checked below.
Packets packetize(const std::vector<std::string>& units) {
    Packets packets;
    RtpHandle h = initRtpPacketizer(MEDIA_VIDEO);
    EXPECT_NE(h, 0);
    EXPECT_EQ(setRtpPacketCallBack(h, MEDIA_VIDEO, collect, &packets), 0);
    for (const auto& unit : units) {
        packets.perUnit.emplace_back();
        EXPECT_EQ(rtpPacketizer(h, MEDIA_VIDEO, unit.data(), static_cast<int>(unit.size())), 0);
    }
    unInitRtpPacketizer(h, MEDIA_VIDEO);
    return packets;
}

// The hash column of ffmpeg's framemd5 lines.
std::vector<std::string> md5Column(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // A framemd5 line ends with the hash as its last comma-separated field. rfind takes that
        // field, and its leading spaces are then stripped.
        const auto comma = line.rfind(',');
        std::string hash = line.substr(comma + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        out.push_back(hash);
    }
    return out;
}

class RtpAgainstFfmpeg : public ::testing::Test {
  protected:
    // An ASSERT failing in SetUp stops the test body from running, so a missing or failing ffmpeg
    // or ffprobe ends the test here.
    void SetUp() override {
        clip_ = rtptest::makeClip(dir_.path());
        ASSERT_FALSE(clip_.units.empty()) << "ffmpeg could not make the test clip";
    }
    testutil::TempDir dir_;
    rtptest::Clip clip_;
};

TEST_F(RtpAgainstFfmpeg, RealDecoderDecodesOurPacketsLikeTheFile) {
    std::string reference;
    ASSERT_EQ(platform::runAndWait({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i",
                                    clip_.path, "-f", "framemd5", "-"},
                                   &reference),
              0);
    const auto expected = md5Column(reference);
    // The file must decode to one frame per access unit, so frame i's hash can be matched with
    // unit i's packets.
    ASSERT_EQ(expected.size(), clip_.units.size());

    const Packets packets = packetize(clip_.units);
    const std::string out = dir_.file("received.md5");
    // The SDP fragment declares dynamic payload type 96 as H.264 at 90 kHz. packetization-mode=1
    // allows FU-A. Passthrough keeps ffmpeg from duplicating or dropping frames, so the hash lists
    // can be compared one to one.
    fixtures::FfmpegRtpSink sink(dir_.path(), "video",
                                 "96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n",
                                 {"-fps_mode", "passthrough", "-f", "framemd5", out});
    // A port of 0 means the ffmpeg receiver never started listening.
    const std::uint16_t port = sink.start();
    ASSERT_NE(port, 0) << "ffmpeg did not start listening";
    fixtures::LoopbackSender sender(port);
    ASSERT_TRUE(sender.ok());

    for (const auto& unit : packets.perUnit) {
        // A short socket queue on the receiving side: a slow machine must not lose packets.
        ASSERT_TRUE(sink.waitQueueBelow(64 * 1024));
        for (const Packet& p : unit) ASSERT_TRUE(sender.send(p.data(), p.size()));
    }
    // finish gives ffmpeg's exit status. Only after that is the output file complete enough to
    // compare.
    EXPECT_EQ(sink.finish(), 0);
    EXPECT_EQ(md5Column(testutil::readFile(out)), expected);
}

TEST_F(RtpAgainstFfmpeg, OurUnpacketizerRebuildsTheAccessUnits) {
    const Packets packets = packetize(clip_.units);

    // The packets themselves: size limit, one timestamp per unit, marker on each unit's last packet.
    std::size_t fragmented = 0;
    std::uint32_t lastTimestamp = 0;
    for (std::size_t i = 0; i < packets.perUnit.size(); ++i) {
        const auto& unit = packets.perUnit[i];
        ASSERT_FALSE(unit.empty());
        // Reads bytes 4..7 of the RTP header, the big-endian timestamp.
        const auto ts = [](const Packet& p) {
            return (std::uint32_t(std::uint8_t(p[4])) << 24) | (std::uint32_t(std::uint8_t(p[5])) << 16) |
                   (std::uint32_t(std::uint8_t(p[6])) << 8) | std::uint8_t(p[7]);
        };
        for (std::size_t k = 0; k < unit.size(); ++k) {
            const Packet& p = unit[k];
            ASSERT_LE(p.size(), 1200u);
            // Byte 1 holds the marker in its top bit and the payload type in its low seven bits.
            EXPECT_EQ(std::uint8_t(p[1]) & 0x7F, 96);
            EXPECT_EQ((std::uint8_t(p[1]) & 0x80) != 0, k + 1 == unit.size());
            EXPECT_EQ(ts(p), ts(unit[0]));
            // Byte 12 is the first payload byte after the 12-byte fixed header, and NAL type 28 is
            // an FU-A fragment.
            if ((p[12] & 0x1F) == 28) ++fragmented;
        }
        if (i > 0) {
            // The unsigned difference is read as signed, so a timestamp that wraps past 2^32 still
            // counts as rising.
            EXPECT_GT(static_cast<std::int32_t>(ts(unit[0]) - lastTimestamp), 0);
        }
        lastTimestamp = ts(unit[0]);
    }
    EXPECT_GT(fragmented, 0u) << "the clip should need FU-A";

    std::vector<std::string> rebuilt;
    RtpHandle h = initRtpUnpacketizer(RTP_VIDEO);
    ASSERT_NE(h, 0);
    setRtpUnpacketCallBack(
        h, RTP_VIDEO,
        [](const char* data, int len, int type, void* user) {
            EXPECT_EQ(type, MEDIA_VIDEO);
            static_cast<std::vector<std::string>*>(user)->emplace_back(data, len);
        },
        &rebuilt);
    for (const auto& unit : packets.perUnit)
        for (const Packet& p : unit) rtpUnpacketizer(h, RTP_VIDEO, p.data(), static_cast<int>(p.size()));
    RtpUnpacketizerStats stats;
    ASSERT_EQ(getRtpUnpacketizerStats(h, &stats), 0);
    unInitRtpUnpacketizer(h, RTP_VIDEO);

    // A clean run of our own packets must leave every error counter at zero.
    EXPECT_EQ(stats.malformed + stats.dropped + stats.duplicate, 0u);
    ASSERT_EQ(rebuilt.size(), clip_.units.size());
    for (std::size_t i = 0; i < rebuilt.size(); ++i) {
        // The expected unit is normalised: each NAL gets a 4-byte start code and loses its
        // trailing zeros. The rebuilt units use that form even where the clip had 3-byte start
        // codes.
        const std::string expected = rtptest::annexB(rtptest::nalUnits(clip_.units[i]));
        EXPECT_TRUE(rebuilt[i] == expected) << "access unit " << i << ": " << rebuilt[i].size()
                                            << " bytes rebuilt, " << expected.size() << " expected";
    }
}

}  // namespace

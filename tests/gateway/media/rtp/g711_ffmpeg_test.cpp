// G.711 and PCMA over RTP against FFmpeg's decoders.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/ffmpeg_rtp_sink.h"
#include "media/rtp/g711.h"
#include "media/rtp/rtp_helper.h"
#include "platform/process.h"
#include "test_util.h"

namespace {

using zvmg::G711Codec;

// Copies the raw bytes into shorts in host byte order; an odd trailing byte is dropped because
// size / 2 truncates.
std::vector<short> samplesOf(const std::string& bytes) {
    std::vector<short> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), 2 * s.size());
    return s;
}

TEST(G711AgainstFfmpeg, DecodingEveryCodeMatchesPcmAlawAndPcmMulaw) {
    testutil::TempDir dir;
    std::string codes(256, '\0');
    // Each byte value 0..255 appears once, so a single file covers the whole code table.
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<char>(i);
    testutil::writeFile(dir.file("codes"), codes);
    G711Codec codec;
    for (bool ulaw : {false, true}) {
        SCOPED_TRACE(ulaw ? "mu-law" : "A-law");
        const std::string out = dir.file(ulaw ? "ulaw.raw" : "alaw.raw");
        // ffmpeg reads the raw codes as 8000 Hz mono and writes signed 16-bit little-endian
        // samples. A nonzero exit stops the case before any output is read.
        ASSERT_EQ(platform::runAndWait({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f",
                                        ulaw ? "mulaw" : "alaw", "-ar", "8000", "-ac", "1", "-i",
                                        dir.file("codes"), "-f", "s16le", "-y", out}),
                  0);
        const std::vector<short> ffmpeg = samplesOf(testutil::readFile(out));
        std::vector<short> ours(256);
        // decode returns bytes written: 256 codes give 256 samples, which is 512 bytes.
        ASSERT_EQ(codec.decode(codes.data(), ours.data(), 256, ulaw), 512);
        EXPECT_EQ(ours, ffmpeg);
    }
}

// The video-talk audio path: PCM -> A-law -> RTP (the session's helper) -> UDP -> ffmpeg -> PCM.
TEST(G711AgainstFfmpeg, RealDecoderReceivesOurPcmaStream) {
    testutil::TempDir dir;
    // The sweep's frequency rises from 200 Hz and its amplitude ramps from 0 toward 30000 over the
    // second, plus noise in -256..255.
    std::vector<short> source(8000);  // one second: a sweep over the whole range plus some noise
    unsigned noise = 12345;
    for (std::size_t i = 0; i < source.size(); ++i) {
        // Linear congruential step; the later >> 16 takes its higher bits.
        noise = noise * 1103515245u + 12345u;
        const double t = static_cast<double>(i) / 8000.0;
        const double v = 30000.0 * std::sin(2 * M_PI * (200 + 1500 * t) * t) * (i / 8000.0) +
                         static_cast<int>((noise >> 16) % 512) - 256;
        // Clamping before rounding keeps the sum of sweep and noise inside the short range.
        source[i] = static_cast<short>(std::lround(std::fmax(-32768, std::fmin(32767, v))));
    }

    const std::string out = dir.file("received.raw");
    // The fragment maps RTP payload type 8 to PCMA at 8000 Hz, and the received audio is written
    // as s16le to out. start returns 0 when ffmpeg is not listening.
    fixtures::FfmpegRtpSink sink(dir.path(), "audio", "8\na=rtpmap:8 PCMA/8000\n", {"-f", "s16le", out});
    const std::uint16_t port = sink.start();
    ASSERT_NE(port, 0) << "ffmpeg did not start listening";
    // Wire forwards every packet the helper emits to the sink over loopback and counts them.
    struct Wire {
        fixtures::LoopbackSender sender;
        int packets = 0;
        static void onPacket(char* rtp, int len, int type, int, void* user) {
            auto* w = static_cast<Wire*>(user);
            EXPECT_EQ(type, RTP_AUDIO);
            EXPECT_TRUE(w->sender.send(rtp, static_cast<std::size_t>(len)));
            ++w->packets;
        }
    } wire{fixtures::LoopbackSender(port)};
    ASSERT_TRUE(wire.sender.ok());

    zvmg::RtpHelper helper;
    ASSERT_EQ(helper.init(), 0);
    helper.setRtpPacketCallBack(Wire::onPacket, &wire);
    G711Codec codec;
    std::string sent;
    // 80 samples, which is 160 PCM bytes, is 10 ms at 8000 Hz and encodes to 80 A-law bytes, so
    // 8000 samples give 100 chunks.
    for (std::size_t i = 0; i < source.size(); i += 80) {
        char alaw[80];
        ASSERT_EQ(codec.encode(source.data() + i, alaw, 160, false), 80);
        sent.append(alaw, 80);
        // Every 20 chunks the sender waits until the sink's queue is below 32 KiB, so it cannot
        // outrun ffmpeg.
        if (i % 1600 == 0) {
            ASSERT_TRUE(sink.waitQueueBelow(32 * 1024));
        }
        helper.rtpPacketize(alaw, 80, MEDIA_AUDIO);
    }
    helper.unInit();
    // 100 chunks and 100 packets: each 80-byte chunk became exactly one packet.
    EXPECT_EQ(wire.packets, 100);
    EXPECT_EQ(sink.finish(), 0);

    const std::vector<short> received = samplesOf(testutil::readFile(out));
    std::vector<short> expected(sent.size());
    codec.decode(sent.data(), expected.data(), static_cast<int>(sent.size()), false);
    ASSERT_EQ(received.size(), source.size());
    // Equality with our own decode of the sent codes shows ffmpeg received every packet, in order
    // and unchanged.
    EXPECT_EQ(received, expected);
    for (std::size_t i = 0; i < source.size(); ++i) {
        // The allowed error is |source| / 16 + 16; for a source sample of 1000 that is 62 + 16 =
        // 78.
        ASSERT_LE(std::abs(received[i] - source[i]), (std::abs(source[i]) >> 4) + 16) << "sample " << i;
    }
}

}  // namespace

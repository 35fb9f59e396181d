/*
 * Tests the G.711 codec on its own. It checks fixed example values for the free A-law and mu-law
 * conversions and search, and a digest over the codes of all 65536 inputs. It also checks the
 * length and argument rules of encode and decode, their output-capacity overloads, and buffers at
 * odd addresses. Each test builds its own G711Codec, and no state is shared between tests.
 */
#include "media/rtp/g711.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using zvmg::G711Codec;

// Each row holds a sample, its A-law code and the value that code decodes to, then the same for
// mu-law; for example 1000 encodes to 0xFA, which decodes back to 1008.
TEST(G711, ExampleSamples) {
    const struct {
        short sample;
        unsigned char alaw;
        short alawBack;
        unsigned char ulaw;
        short ulawBack;
    } cases[] = {
        {0, 0xD5, 8, 0xFF, 0},
        {-1, 0x55, -8, 0x7E, -8},
        {32767, 0xAA, 32256, 0x80, 32124},
        {-32768, 0x2A, -32256, 0x00, -32124},
        {1000, 0xFA, 1008, 0xCE, 988},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        EXPECT_EQ(zvmg::linear2alaw(c.sample), c.alaw);
        EXPECT_EQ(zvmg::alaw2linear(c.alaw), c.alawBack);
        EXPECT_EQ(zvmg::linear2ulaw(c.sample), c.ulaw);
        EXPECT_EQ(zvmg::ulaw2linear(c.ulaw), c.ulawBack);
    }
    // A-law has no zero level: the codes for 0 and -1 decode to +8 and -8.
    EXPECT_EQ(zvmg::alaw2linear(0xD5), 8);
    EXPECT_EQ(zvmg::alaw2linear(0x55), -8);
    // search returns the index of the first end not below the value, or the count when the value
    // is above all: 5 gives 3 because ends[3] is 8, and 129 gives 8.
    const short ends[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    EXPECT_EQ(zvmg::search(0, ends, 8), 0);
    EXPECT_EQ(zvmg::search(5, ends, 8), 3);
    EXPECT_EQ(zvmg::search(128, ends, 8), 7);
    EXPECT_EQ(zvmg::search(129, ends, 8), 8);
}

// FNV-1a over the codes of every input -32768..32767, taken once from CPython's audioop.lin2alaw and
// lin2ulaw, an independent implementation of the same reference routines. (sox and FFmpeg round to
// the nearest step instead of truncating, so they differ near step edges.)
std::uint64_t fnv1a(const std::vector<unsigned char>& bytes) {
    // 64-bit FNV-1a offset basis and prime.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Feeds every 16-bit value once: 131072 PCM bytes give 65536 codes, which are hashed and compared
// with the fixed digests.
TEST(G711, EncodingOfEverySampleMatchesTheReferenceDigest) {
    std::vector<short> all;
    for (int s = -32768; s <= 32767; ++s) all.push_back(static_cast<short>(s));
    G711Codec codec;
    for (bool ulaw : {false, true}) {
        std::vector<unsigned char> codes(all.size());
        ASSERT_EQ(codec.encode(all.data(), reinterpret_cast<char*>(codes.data()),
                               static_cast<int>(2 * all.size()), ulaw),
                  65536);
        EXPECT_EQ(fnv1a(codes), ulaw ? 0xd5ee23f7d0ffae91ull : 0xf030666eb780cf25ull)
            << (ulaw ? "mu-law" : "A-law");
    }
}

// The encode length is in PCM bytes. 160 gives 80 codes; 161 also gives 80, because the odd byte
// is ignored and out[80] stays untouched. 1 gives 0 because no whole sample fits. Zero, negative
// and null arguments give -1.
TEST(G711, BufferLengthsAndBadArguments) {
    G711Codec codec;
    std::vector<short> pcm(81, 1000);
    std::vector<char> out(100, 'x');
    EXPECT_EQ(codec.encode(pcm.data(), out.data(), 160, false), 80);
    EXPECT_EQ(static_cast<unsigned char>(out[79]), 0xFA);
    EXPECT_EQ(out[80], 'x');
    EXPECT_EQ(codec.encode(pcm.data(), out.data(), 161, false), 80);
    EXPECT_EQ(out[80], 'x');
    EXPECT_EQ(codec.encode(pcm.data(), out.data(), 1, false), 0);
    EXPECT_EQ(codec.encode(pcm.data(), out.data(), 0, false), -1);
    EXPECT_EQ(codec.encode(pcm.data(), out.data(), -2, true), -1);
    EXPECT_EQ(codec.encode(nullptr, out.data(), 160, false), -1);
    EXPECT_EQ(codec.encode(pcm.data(), nullptr, 160, false), -1);

    std::vector<short> back(100, 7);
    std::vector<char> codes(80, static_cast<char>(0xFA));
    // Decode returns PCM bytes written, so 80 codes give 160, and it writes no further than
    // back[79].
    EXPECT_EQ(codec.decode(codes.data(), back.data(), 80, false), 160);
    EXPECT_EQ(back[79], 1008);
    EXPECT_EQ(back[80], 7);
    std::fill(back.begin(), back.end(), 7);
    EXPECT_EQ(codec.decode(codes.data(), back.data(), 0, false), 0);
    // Unlike encode, decode returns 0 for zero or negative lengths and writes nothing.
    EXPECT_EQ(codec.decode(codes.data(), back.data(), -3, false), 0);
    EXPECT_EQ(back[0], 7);
    EXPECT_EQ(codec.decode(nullptr, back.data(), 80, false), -1);
    EXPECT_EQ(codec.decode(codes.data(), nullptr, 80, false), -1);
}

// With the capacity overload, decode returns PCM bytes written, at most the capacity. A 320-byte
// capacity takes 160 codes per part, so 1000 codes arrive as six parts of 160 and one of 40.
TEST(G711, CapacityOverloadsWorkInParts) {
    G711Codec codec;
    std::vector<char> payload(1000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
    // A long payload into a 320-byte PCM buffer, part by part.
    std::vector<short> whole(1000), part(160);
    ASSERT_EQ(codec.decode(payload.data(), whole.data(), 1000, false), 2000);
    std::vector<short> joined;
    for (int used = 0; used < 1000;) {
        const int bytes = codec.decode(payload.data() + used, part.data(), 1000 - used, 320, false);
        ASSERT_GT(bytes, 0);
        joined.insert(joined.end(), part.begin(), part.begin() + bytes / 2);
        // Bytes written / 2 equals the number of codes consumed.
        used += bytes / 2;
    }
    EXPECT_EQ(joined, whole);
    // A capacity of 1 byte cannot hold one sample and gives -1, while empty input gives 0.
    EXPECT_EQ(codec.decode(payload.data(), part.data(), 10, 1, false), -1);
    EXPECT_EQ(codec.decode(payload.data(), part.data(), 0, 320, false), 0);

    std::vector<char> out(50, 'x');
    // Here the capacity counts code bytes. 2000 PCM bytes are cut to 40 codes, a capacity of 0
    // gives -1, and 20 PCM bytes give 10 codes under a capacity of 40.
    EXPECT_EQ(codec.encode(whole.data(), out.data(), 2000, 40, true), 40);
    EXPECT_EQ(out[40], 'x');
    EXPECT_EQ(codec.encode(whole.data(), out.data(), 2000, 0, true), -1);
    EXPECT_EQ(codec.encode(whole.data(), out.data(), 20, 40, false), 10);
}

// The codec must read and write samples at odd addresses. The test itself uses memcpy so that its
// own accesses are not misaligned.
TEST(G711, SamplesAtAnyAlignment) {
    G711Codec codec;
    // PCM as it arrives in a byte buffer, starting at an odd address.
    std::vector<char> bytes(1 + 2 * 80);
    for (int i = 0; i < 80; ++i) {
        const short s = static_cast<short>(i * 400 - 16000);
        std::memcpy(bytes.data() + 1 + 2 * i, &s, 2);
    }
    std::vector<char> codes(81);
    ASSERT_EQ(codec.encode(reinterpret_cast<const short*>(bytes.data() + 1), codes.data() + 1, 160, false),
              80);
    std::vector<char> pcm(1 + 2 * 80);
    ASSERT_EQ(codec.decode(codes.data() + 1, reinterpret_cast<short*>(pcm.data() + 1), 80, false), 160);
    for (int i = 0; i < 80; ++i) {
        short s, back;
        std::memcpy(&s, bytes.data() + 1 + 2 * i, 2);
        std::memcpy(&back, pcm.data() + 1 + 2 * i, 2);
        // The round trip must equal the free functions composed sample by sample.
        EXPECT_EQ(back, zvmg::alaw2linear(zvmg::linear2alaw(s)));
    }
}

}  // namespace

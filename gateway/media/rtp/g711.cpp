/*
 * Converts 16-bit linear PCM to G.711 A-law or µ-law bytes and back, one sample per byte. Each
 * encoder finds the segment by searching a table of segment ends, then keeps four mantissa bits
 * and applies a sign mask. G711Codec runs these over buffers, copies samples through memcpy and
 * limits counts to the caller's capacity.
 */
#include "media/rtp/g711.h"

#include <cstring>

namespace zvmg {
namespace {

// Upper magnitude of each segment: for A-law after the sample is shifted right by 3, for µ-law
// after it is shifted right by 2 and biased.
constexpr short kAlawSegmentEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr short kUlawSegmentEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
constexpr int kUlawBias = 0x84;
constexpr int kUlawClip = 8159;

// Samples may come from byte buffers of any alignment, so they are copied, never read through a cast.
short loadSample(const short* pcm, int i) {
    short s;
    std::memcpy(&s, reinterpret_cast<const char*>(pcm) + 2 * static_cast<long>(i), sizeof s);
    return s;
}

void storeSample(short* pcm, int i, short s) {
    std::memcpy(reinterpret_cast<char*>(pcm) + 2 * static_cast<long>(i), &s, sizeof s);
}

}  // namespace

// A linear scan; a value above every entry returns size, which both encoders turn into the largest
// code.
int search(int value, const short* table, int size) {
    for (int i = 0; i < size; ++i) {
        if (value <= table[i]) return i;
    }
    return size;
}

unsigned char linear2alaw(short sample) {
    // Example: 1000 gives v 125, segment 2, mantissa (125 >> 2) & 0x0F = 15, aval 0x2F, code 0xFA.
    // Decoding 0xFA gives (0xF0 + 0x108) << 1 = 1008.
    int v = sample >> 3;
    int mask;
    if (sample >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        v = -v - 1;
    }
    const int seg = search(v, kAlawSegmentEnds, 8);
    if (seg >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    int aval = seg << 4;
    aval |= (v >> (seg < 2 ? 1 : seg)) & 0x0F;
    return static_cast<unsigned char>(aval ^ mask);
}

short alaw2linear(unsigned char code) {
    const int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a >> 4) & 0x07;
    switch (seg) {
        case 0:
            t += 8;
            break;
        case 1:
            t += 0x108;
            break;
        default:
            t = (t + 0x108) << (seg - 1);
    }
    return static_cast<short>((a & 0x80) ? t : -t);
}

unsigned char linear2ulaw(short sample) {
    // µ-law keeps 14 bits. Example: 1000 gives v 250, plus the bias 33 gives 283, segment 3,
    // mantissa 1, code 0x31 ^ 0xFF = 0xCE. Decoding 0xCE gives 1120 - 132 = 988.
    int v = sample >> 2;
    int mask;
    if (sample < 0) {
        v = -v;
        mask = 0x7F;
    } else {
        mask = 0xFF;
    }
    // The clip plus the bias can reach 8192, one past the last segment end, so the largest
    // magnitudes take the code below.
    if (v > kUlawClip) v = kUlawClip;
    v += kUlawBias >> 2;
    const int seg = search(v, kUlawSegmentEnds, 8);
    if (seg >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    const int uval = (seg << 4) | ((v >> (seg + 1)) & 0x0F);
    return static_cast<unsigned char>(uval ^ mask);
}

short ulaw2linear(unsigned char code) {
    const int c = ~code & 0xFF;
    const int t = (((c & 0x0F) << 3) + kUlawBias) << ((c & 0x70) >> 4);
    return static_cast<short>((c & 0x80) ? (kUlawBias - t) : (t - kUlawBias));
}

namespace {

void encodeSamples(const short* pcm, char* out, int samples, bool ulaw) {
    for (int i = 0; i < samples; ++i) {
        const short s = loadSample(pcm, i);
        out[i] = static_cast<char>(ulaw ? linear2ulaw(s) : linear2alaw(s));
    }
}

}  // namespace

int G711Codec::encode(const short* pcm, char* out, int pcmBytes, bool ulaw) {
    if (!pcm || !out || pcmBytes <= 0) return -1;
    // An odd final byte is left out by the division.
    encodeSamples(pcm, out, pcmBytes / 2, ulaw);
    return pcmBytes / 2;
}

int G711Codec::encode(const short* pcm, char* out, int pcmBytes, int outCapacity, bool ulaw) {
    if (!pcm || !out || pcmBytes <= 0 || outCapacity <= 0) return -1;
    const int samples = pcmBytes / 2 < outCapacity ? pcmBytes / 2 : outCapacity;
    encodeSamples(pcm, out, samples, ulaw);
    return samples;
}

int G711Codec::decode(const char* in, short* pcm, int count, bool ulaw) {
    if (!in || !pcm) return -1;
    if (count <= 0) return 0;
    for (int i = 0; i < count; ++i) {
        const auto code = static_cast<unsigned char>(in[i]);
        storeSample(pcm, i, ulaw ? ulaw2linear(code) : alaw2linear(code));
    }
    return 2 * count;
}

int G711Codec::decode(const char* in, short* pcm, int count, int pcmCapacityBytes, bool ulaw) {
    if (!in || !pcm || pcmCapacityBytes < 2) return -1;
    if (count <= 0) return 0;
    // The count is capped at the samples that fit in the capacity; an odd last byte of capacity
    // stays unused.
    return decode(in, pcm, count < pcmCapacityBytes / 2 ? count : pcmCapacityBytes / 2, ulaw);
}

}  // namespace zvmg

#pragma once
// ITU-T G.711 A-law and µ-law over whole buffers, bit-exact with the public-domain reference routines
// for 16-bit samples. No state; nothing is allocated.

namespace zvmg {

// Index of the first of `size` table entries that is >= value; size when there is none.
int search(int value, const short* table, int size);

unsigned char linear2alaw(short sample);
short alaw2linear(unsigned char code);
unsigned char linear2ulaw(short sample);
short ulaw2linear(unsigned char code);

class G711Codec {
  public:
    // Encodes pcmBytes / 2 samples (an odd last byte is ignored), one byte each. Returns the bytes
    // written; -1 when pcm or out is null or pcmBytes <= 0. out needs room for pcmBytes / 2 bytes.
    int encode(const short* pcm, char* out, int pcmBytes, bool ulaw);
    // The same, encoding at most outCapacity samples; -1 also when outCapacity <= 0.
    int encode(const short* pcm, char* out, int pcmBytes, int outCapacity, bool ulaw);

    // Decodes count bytes into count samples. Returns the PCM bytes written (2 * count); -1 when in or
    // pcm is null; 0 when count <= 0. pcm needs room for count samples.
    int decode(const char* in, short* pcm, int count, bool ulaw);
    // The same, decoding only as many bytes as pcmCapacityBytes holds samples, so a long payload is
    // decoded in parts (the result / 2 bytes of `in` are used); -1 also when no sample fits.
    int decode(const char* in, short* pcm, int count, int pcmCapacityBytes, bool ulaw);
};

}  // namespace zvmg

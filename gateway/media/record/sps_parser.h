#pragma once
// H.264 sequence parameter sets: finding one in an access unit and reading the picture size from it.
// Depends on nothing but the standard library, so the fuzzer builds it on its own.

#include <cstddef>

namespace zvmg {

struct SpsSize {
    int width = 0;
    int height = 0;
};

// Reads the picture size (after cropping) from an SPS NAL unit that starts at its header byte.
// 0 on success; -1 for null input or a set that ends before the size fields are read; -2 for values
// no stream carries (a code over 31 leading zero bits, a size of zero or over 16 bits). Emulation
// prevention bytes are taken out while reading.
int parseSps(const char* nal, int len, SpsSize& out);

// Offset of the header byte of the first SPS NAL unit behind a 3- or 4-byte start code, or -1.
int findSps(const char* data, int len);

// True when the data begins with a 3- or 4-byte start code.
bool startsWithStartCode(const char* data, int len);

// True when the access unit holds an IDR slice (NAL type 5).
bool hasIdr(const char* data, int len);

}  // namespace zvmg

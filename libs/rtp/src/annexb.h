#pragma once
// Finding Annex-B start codes (00 00 01) in H.264 byte streams. Inside a NAL unit the three bytes
// 00 00 0x (x <= 3) never occur except as 00 00 03 (emulation prevention), so every 00 00 01 found
// is a start code.

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rtp {

// The first 00 00 01 in [p, end), or end.
inline const std::uint8_t* findStartCode(const std::uint8_t* p, const std::uint8_t* end) {
#if defined(__SSE2__)
    // 16 positions at a time: zero here, zero next, one after that.
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    while (end - p >= 18) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
        const __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)),
                                          _mm_cmpeq_epi8(c, one));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    for (; end - p >= 3; ++p) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
    }
    return end;
}

// Calls f(nal, size, last) for each NAL unit of an access unit, in order. The unit may begin with a
// start code (3 or 4 bytes, or more zero bytes) or directly with a NAL unit; trailing zero bytes of a
// NAL unit belong to the next start code (a NAL unit never ends in 00). f returns false to stop.
template <class F>
void forEachNal(const std::uint8_t* data, std::size_t size, F&& f) {
    const std::uint8_t* const end = data + size;
    const std::uint8_t* sc = findStartCode(data, end);
    const std::uint8_t* begin = data;
    if (sc != end) {
        const std::uint8_t* q = data;
        while (q < sc && *q == 0) ++q;
        if (q == sc) begin = sc + 3;  // only zeros before it: a leading start code
    }
    const std::uint8_t* pending = nullptr;
    std::size_t pendingSize = 0;
    while (begin < end) {
        const std::uint8_t* next = findStartCode(begin, end);
        const std::uint8_t* nalEnd = next;
        while (nalEnd > begin && nalEnd[-1] == 0) --nalEnd;
        if (nalEnd > begin) {
            if (pending && !f(pending, pendingSize, false)) return;
            pending = begin;
            pendingSize = static_cast<std::size_t>(nalEnd - begin);
        }
        if (next == end) break;
        begin = next + 3;
    }
    if (pending) f(pending, pendingSize, true);
}

}  // namespace rtp

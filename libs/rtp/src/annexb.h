#pragma once
// Annex-B H.264 byte streams: NAL unit boundaries. Inside a NAL unit the three bytes 00 00 0x (x <= 2)
// never occur (00 00 03 is emulation prevention), so every 00 00 01 found is a start code. The search
// runs while the bytes are copied into a packet, with the widest vector instructions the processor has
// (chosen at run time).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace rtp {

inline constexpr std::size_t kNoStartCode = static_cast<std::size_t>(-1);

namespace detail {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZVMG_RTP_HAVE_AVX2 1
inline bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
inline bool haveAvx512() {
    static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return have;
}
inline bool haveAvx512Vbmi() {
    static const bool have = haveAvx512() && __builtin_cpu_supports("avx512vbmi");
    return have;
}
#endif

inline std::size_t copyFindTail(std::uint8_t* dst, const std::uint8_t* src, std::size_t avail,
                                std::size_t limit, std::size_t i) {
    for (; i < avail && i <= limit; ++i) {
        if (i + 2 < avail && src[i] == 0 && src[i + 1] == 0 && src[i + 2] == 1) return i;
        if (i < limit) dst[i] = src[i];
    }
    return kNoStartCode;
}

inline std::size_t found(std::size_t at, std::size_t limit) {
    return at <= limit ? at : kNoStartCode;
}

// Where the first start code of two 64-byte blocks at i lies, from their masks (one of them not zero).
inline std::size_t firstOfTwoBlocks(std::size_t i, std::uint64_t first, std::uint64_t second) {
    return first != 0 ? i + static_cast<std::size_t>(__builtin_ctzll(first))
                      : i + 64 + static_cast<std::size_t>(__builtin_ctzll(second));
}

#if defined(__SSE2__)
inline std::size_t copyFindSse2(std::uint8_t* dst, const std::uint8_t* src, std::size_t avail,
                                std::size_t limit, std::size_t i) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    for (; i <= limit && i + 18 <= avail; i += 16) {
        // Three overlapping loads: cheaper here than the masks' scalar work at this width.
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a);
        const int m = _mm_movemask_epi8(_mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)), _mm_cmpeq_epi8(c, one)));
        if (m != 0)
            return found(i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m))), limit);
    }
    return copyFindTail(dst, src, avail, limit, i);
}
#endif

#if defined(ZVMG_RTP_HAVE_AVX2)
// Wider blocks work from bit masks: with Z and O the masks of zero and of one bytes of a block and Zn, On
// those of the next block, start codes begin at Z & (Z >> 1 | Zn << (W - 1)) & (O >> 2 | On << (W - 2)).
// One load per block; each block's masks serve twice.
__attribute__((target("avx2"))) inline std::uint64_t zeroMask256(__m256i v) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
}
__attribute__((target("avx2"))) inline std::uint64_t oneMask256(__m256i v) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(1))));
}

__attribute__((target("avx2"))) inline std::size_t copyFindAvx2(std::uint8_t* dst, const std::uint8_t* src,
                                                                std::size_t avail, std::size_t limit) {
    if (avail < 96) return copyFindSse2(dst, src, avail, limit, 0);
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    std::uint64_t z = zeroMask256(a);
    std::uint64_t o = oneMask256(a);
    // Two blocks a round; with 32-bit masks both fit one 64-bit word.
    const std::size_t last = std::min(limit, avail - 96);
    std::size_t i = 0;
    for (; i <= last; i += 64) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 64));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
        const std::uint64_t zab = z | zeroMask256(b) << 32;
        const std::uint64_t oab = o | oneMask256(b) << 32;
        const std::uint64_t zc = zeroMask256(c);
        const std::uint64_t oc = oneMask256(c);
        const std::uint64_t m = zab & (zab >> 1 | zc << 63) & (oab >> 2 | oc << 62);
        if (m != 0) return found(i + static_cast<std::size_t>(__builtin_ctzll(m)), limit);
        a = c;
        z = zc;
        o = oc;
    }
    return copyFindSse2(dst, src, avail, limit, i);
}

__attribute__((target("avx512f,avx512bw"))) inline std::size_t copyFindAvx512(std::uint8_t* dst,
                                                                              const std::uint8_t* src,
                                                                              std::size_t avail,
                                                                              std::size_t limit) {
    if (avail < 192) return copyFindSse2(dst, src, avail, limit, 0);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi8(1);
    __m512i a = _mm512_loadu_si512(src);
    std::uint64_t z = _mm512_cmpeq_epi8_mask(a, zero);
    std::uint64_t o = _mm512_cmpeq_epi8_mask(a, one);
    // Two blocks a round while the next two can be read.
    const std::size_t last = std::min(limit, avail - 192);
    std::size_t i = 0;
    for (; i <= last; i += 128) {
        const __m512i b = _mm512_loadu_si512(src + i + 64);
        const __m512i c = _mm512_loadu_si512(src + i + 128);
        _mm512_storeu_si512(dst + i, a);
        _mm512_storeu_si512(dst + i + 64, b);
        const std::uint64_t zb = _mm512_cmpeq_epi8_mask(b, zero);
        const std::uint64_t ob = _mm512_cmpeq_epi8_mask(b, one);
        const std::uint64_t zc = _mm512_cmpeq_epi8_mask(c, zero);
        const std::uint64_t oc = _mm512_cmpeq_epi8_mask(c, one);
        const std::uint64_t ma = z & (z >> 1 | zb << 63) & (o >> 2 | ob << 62);
        const std::uint64_t mb = zb & (zb >> 1 | zc << 63) & (ob >> 2 | oc << 62);
        if ((ma | mb) != 0) {
            return found(firstOfTwoBlocks(i, ma, mb), limit);
        }
        a = c;
        z = zc;
        o = oc;
    }
    return copyFindSse2(dst, src, avail, limit, i);
}

// With byte permutes across two registers the block shifted by one and by two byte is built without
// loading it again (those loads would split cache lines), and the whole test stays in vector registers:
// a start code begins at j when src[j] | src[j+1] | (src[j+2] ^ 1) is zero.
struct ShiftIndexes {
    alignas(64) std::uint8_t by1[64];
    alignas(64) std::uint8_t by2[64];
    constexpr ShiftIndexes() : by1(), by2() {
        for (int k = 0; k < 64; ++k) {
            by1[k] = static_cast<std::uint8_t>(k + 1);
            by2[k] = static_cast<std::uint8_t>(k + 2);
        }
    }
};
inline constexpr ShiftIndexes kShiftIndexes{};

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline std::uint64_t startCodes512(__m512i block,
                                                                                          __m512i next) {
    const __m512i by1 = _mm512_load_si512(kShiftIndexes.by1);
    const __m512i by2 = _mm512_load_si512(kShiftIndexes.by2);
    const __m512i second = _mm512_permutex2var_epi8(block, by1, next);
    const __m512i third = _mm512_xor_si512(_mm512_permutex2var_epi8(block, by2, next), _mm512_set1_epi8(1));
    const __m512i x = _mm512_ternarylogic_epi64(block, second, third, 0xFE);  // OR of the three
    return _mm512_testn_epi8_mask(x, x);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline std::size_t copyFindAvx512Vbmi(
    std::uint8_t* dst, const std::uint8_t* src, std::size_t avail, std::size_t limit) {
    if (avail < 192) return copyFindSse2(dst, src, avail, limit, 0);
    __m512i a = _mm512_loadu_si512(src);
    // Two blocks a round while the next two can be read.
    const std::size_t last = std::min(limit, avail - 192);
    std::size_t i = 0;
    for (; i <= last; i += 128) {
        const __m512i b = _mm512_loadu_si512(src + i + 64);
        const __m512i c = _mm512_loadu_si512(src + i + 128);
        _mm512_storeu_si512(dst + i, a);
        _mm512_storeu_si512(dst + i + 64, b);
        const std::uint64_t ma = startCodes512(a, b);
        const std::uint64_t mb = startCodes512(b, c);
        if ((ma | mb) != 0) {
            return found(firstOfTwoBlocks(i, ma, mb), limit);
        }
        a = c;
    }
    return copyFindSse2(dst, src, avail, limit, i);
}
#endif

}  // namespace detail

// Copies the first min(limit, avail) bytes of src to dst and returns the offset of the first start code
// that begins at an offset <= limit, or kNoStartCode: the packetizer reads each byte once, scanning it
// while it copies. dst needs room for limit + 128 bytes (whole blocks are stored); bytes after a start
// code found may be copied as well.
inline std::size_t copyFindStartCode(std::uint8_t* dst, const std::uint8_t* src, std::size_t avail,
                                     std::size_t limit) {
#if defined(ZVMG_RTP_HAVE_AVX2)
    if (detail::haveAvx512Vbmi()) return detail::copyFindAvx512Vbmi(dst, src, avail, limit);
    if (detail::haveAvx512()) return detail::copyFindAvx512(dst, src, avail, limit);
    if (detail::haveAvx2()) return detail::copyFindAvx2(dst, src, avail, limit);
#endif
#if defined(__SSE2__)
    return detail::copyFindSse2(dst, src, avail, limit, 0);
#else
    return detail::copyFindTail(dst, src, avail, limit, 0);
#endif
}

// Length of a NAL unit that ends where a start code (or the data) begins: its trailing zero bytes
// belong to that start code, since a NAL unit never ends in 00.
inline std::size_t withoutTrailingZeros(const std::uint8_t* nal, std::size_t size) {
    while (size > 0 && nal[size - 1] == 0) --size;
    return size;
}

// True when a NAL unit that is not empty begins at or after p, which lies just past a start code.
inline bool hasNalFrom(const std::uint8_t* p, const std::uint8_t* end) {
    for (;;) {
        std::size_t zeros = 0;
        while (p < end && *p == 0) {
            ++p;
            ++zeros;
        }
        if (p == end) return false;
        if (*p != 1 || zeros < 2) return true;
        ++p;  // another start code: an empty NAL unit
    }
}

// For q inside a NAL unit whose end lies beyond a packet edge at q: nullptr when the NAL unit still has
// data at or after q; else where it ends, at the start code that follows a run of zero bytes from q (or
// at the end of the data). Inside a NAL unit zero runs are short (00 00 00 never occurs), so this looks
// at a few bytes only.
inline const std::uint8_t* nalEndAmongZeros(const std::uint8_t* q, const std::uint8_t* end) {
    const std::uint8_t* r = q;
    while (r < end && *r == 0) ++r;
    if (r == end) return end;
    if (*r == 1 && r - q >= 2) return r - 2;
    return nullptr;
}

// Where the first NAL unit of an access unit begins: after a leading start code (00 00 01 behind any
// number of zero bytes) when there is one, else at the first byte.
inline const std::uint8_t* firstNal(const std::uint8_t* data, const std::uint8_t* end) {
    const std::uint8_t* p = data;
    while (p < end && *p == 0) ++p;
    if (p < end && *p == 1 && p - data >= 2) return p + 1;
    return data;
}

}  // namespace rtp

// The start-code search the packetizer copies with, in each of its instruction-set forms, against a
// plain byte loop.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "annexb.h"

namespace {

using Finder = std::size_t (*)(std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t);

// Returns the index of the first 00 00 01 that begins at or before limit and lies wholly inside s,
// else kNoStartCode. A start code that begins exactly at limit still counts.
std::size_t reference(const std::vector<std::uint8_t>& s, std::size_t limit) {
    for (std::size_t i = 0; i <= limit && i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
    }
    return rtp::kNoStartCode;
}

// Each form is adapted to the Finder signature. The scalar and SSE2 forms take one more argument,
// fixed at 0 here. The wider vector forms are listed only when they are compiled in and the CPU
// reports them.
std::vector<std::pair<const char*, Finder>> finders() {
    std::vector<std::pair<const char*, Finder>> out;
    out.emplace_back("scalar", [](std::uint8_t* d, const std::uint8_t* s, std::size_t a, std::size_t l) {
        return rtp::detail::copyFindTail(d, s, a, l, 0);
    });
#if defined(__SSE2__)
    out.emplace_back("sse2", [](std::uint8_t* d, const std::uint8_t* s, std::size_t a, std::size_t l) {
        return rtp::detail::copyFindSse2(d, s, a, l, 0);
    });
#endif
#if defined(ZVMG_RTP_HAVE_AVX2)
    if (rtp::detail::haveAvx2()) out.emplace_back("avx2", rtp::detail::copyFindAvx2);
    if (rtp::detail::haveAvx512()) out.emplace_back("avx512", rtp::detail::copyFindAvx512);
    if (rtp::detail::haveAvx512Vbmi()) out.emplace_back("avx512vbmi", rtp::detail::copyFindAvx512Vbmi);
#endif
    // The dispatching public entry, which must agree with every single form.
    out.emplace_back("dispatch", rtp::copyFindStartCode);
    return out;
}

TEST(AnnexB, EveryFormFindsTheFirstStartCodeAndCopies) {
    std::mt19937 rng(11);
    for (const auto& [name, find] : finders()) {
        SCOPED_TRACE(name);
        for (int round = 0; round < 3000; ++round) {
            const std::size_t size = rng() % 700;
            std::vector<std::uint8_t> src(size);
            // Mostly zeros and ones now and then, so that near misses (00 00 00, 00 01, 00 00 02) abound.
            const unsigned density = 2 + rng() % 30;
            // density runs from 2 to 31. About one byte in density is 0, 1 or 2, and every other
            // byte is 0x55, so short zero runs and near misses occur often.
            for (auto& b : src) b = rng() % density == 0 ? static_cast<std::uint8_t>(rng() % 3) : 0x55;
            const std::size_t limit = rng() % 800;
            // dst has 129 bytes of slack beyond limit. Only the copied prefix is compared, so
            // bytes written into that slack go unchecked.
            std::vector<std::uint8_t> dst(limit + 128 + 1, 0xEE);
            const std::size_t got = find(dst.data(), src.data(), size, limit);
            const std::size_t want = reference(src, limit);
            ASSERT_EQ(got, want) << "size " << size << " limit " << limit;
            // On a hit, exactly the bytes before the start code must have been copied; on a miss,
            // min(limit, size). For example, size 10 with limit 800 must copy all 10 bytes.
            const std::size_t copied = want == rtp::kNoStartCode ? std::min(limit, size) : want;
            for (std::size_t i = 0; i < copied; ++i) ASSERT_EQ(dst[i], src[i]) << i;
        }
    }
}

TEST(AnnexB, NalBoundaries) {
    // Layout: a 4-byte start code, NAL 41 at index 4, a 3-byte start code at 5..7, NAL 68 00 05 at
    // 8..10, then zeros at 11 and 12.
    const std::vector<std::uint8_t> s{0, 0, 0, 1, 0x41, 0, 0, 1, 0x68, 0, 5, 0, 0};
    const auto* b = s.data();
    const auto* e = b + s.size();
    EXPECT_EQ(rtp::firstNal(b, e), b + 4);
    EXPECT_EQ(rtp::firstNal(b + 4, e), b + 4);  // no leading start code
    // From index 9 the four bytes are 00 05 00 00. Cutting the trailing zeros leaves 2.
    EXPECT_EQ(rtp::withoutTrailingZeros(b + 9, 4), 2u);
    EXPECT_TRUE(rtp::hasNalFrom(b + 8, e));
    EXPECT_FALSE(rtp::hasNalFrom(b + 11, e));  // only zeros left
    const std::vector<std::uint8_t> t{0, 0, 0, 1, 0, 0, 1};
    EXPECT_FALSE(rtp::hasNalFrom(t.data(), t.data() + t.size()));  // empty NAL units only
    // The result is where the NAL ends when only zeros stand before the next start code (here
    // index 1) or before the end (e). The result is nullptr when other bytes follow.
    EXPECT_EQ(rtp::nalEndAmongZeros(t.data(), t.data() + t.size()), t.data() + 1);
    EXPECT_EQ(rtp::nalEndAmongZeros(b + 9, e), nullptr);  // 00 05: data goes on
    EXPECT_EQ(rtp::nalEndAmongZeros(b + 11, e), e);
}

}  // namespace

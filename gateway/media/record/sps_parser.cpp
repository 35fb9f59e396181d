/*
 * Reads the cropped picture size from an H.264 sequence parameter set and scans Annex B byte
 * streams for start codes that head an SPS or an IDR slice. BitReader takes bytes one at a time,
 * drops emulation-prevention bytes and sets a failure flag instead of reading past the end.
 * parseSps checks that flag only after the last field it needs, so reads made after a failure give
 * zeros that are then thrown away. findSps returns the offset of the header byte, which is the
 * start parseSps expects.
 */
#include "media/record/sps_parser.h"

#include <cstdint>

namespace zvmg {

namespace {

// Exp-Golomb reader over the RBSP: skips emulation-prevention bytes (00 00 03) and reports a read past
// the end instead of inventing bits.
class BitReader {
  public:
    BitReader(const unsigned char* p, int len) : p_(p), len_(len) {}

    bool failed() const { return failed_; }

    // When no byte is left this returns 0 and leaves bitPos_ at 0, so every later call tries to
    // load again and fails again.
    unsigned bit() {
        if (bitPos_ == 0) {
            if (!loadByte()) return 0;
        }
        --bitPos_;
        return (cur_ >> bitPos_) & 1u;
    }

    // Most significant bit first: the bits 1, 0, 1 give 5.
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }

    // A code of more than 31 leading zeros does not fit 32 bits: no valid set has one.
    std::uint32_t ue() {
        // The loop stops at the first 1 bit, which it consumes, or on failure. Example: 00111 has
        // two zeros, then bits(2) reads 3, giving (4 - 1) + 3 = 6. A lone 1 gives 0.
        int zeros = 0;
        while (!failed_ && bit() == 0) {
            // tooLarge_ is set together with failed_, so parseSps can return -2 rather than -1.
            if (++zeros > 31) {
                failed_ = true;
                tooLarge_ = true;
                return 0;
            }
        }
        // Failure here means the data ended inside the zero prefix.
        if (failed_) return 0;
        if (zeros == 0) return 0;
        return ((1u << zeros) - 1u) + bits(zeros);
    }

    std::int32_t se() {
        // Maps 1 to 1, 2 to -1, 3 to 2 and 4 to -2.
        const std::uint32_t k = ue();
        if (k & 1u) return static_cast<std::int32_t>((k + 1) / 2);
        return -static_cast<std::int32_t>(k / 2);
    }

    bool tooLarge() const { return tooLarge_; }

  private:
    bool loadByte() {
        if (pos_ >= len_) {
            failed_ = true;
            return false;
        }
        unsigned char b = p_[pos_];
        // A 03 after two or more zero bytes is dropped. The run restarts, so in 00 00 03 00 00 03
        // both 03 bytes go. A 03 as the final byte fails the read.
        if (b == 3 && zeros_ >= 2) {
            // Emulation prevention: dropped, and the zero run starts again.
            zeros_ = 0;
            ++pos_;
            if (pos_ >= len_) {
                failed_ = true;
                return false;
            }
            b = p_[pos_];
        }
        zeros_ = b == 0 ? zeros_ + 1 : 0;
        ++pos_;
        cur_ = b;
        bitPos_ = 8;
        return true;
    }

    const unsigned char* p_;
    int len_;
    // pos_ is the next byte to load, zeros_ the run of zero bytes just loaded, cur_ the current
    // byte and bitPos_ the bits left in it.
    int pos_ = 0;
    int zeros_ = 0;
    unsigned cur_ = 0;
    int bitPos_ = 0;
    bool failed_ = false;
    bool tooLarge_ = false;
};

// Reads delta values only to move past them. The wrap keeps next in 0..255: last 8 with delta -10
// gives 254. Once next is 0, the remaining entries read nothing.
void skipScalingList(BitReader& r, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && !r.failed(); ++j) {
        if (next != 0)
            next = static_cast<int>(((static_cast<std::int64_t>(last) + r.se()) % 256 + 256) % 256);
        if (next != 0) last = next;
    }
}

}  // namespace

int parseSps(const char* nal, int len, SpsSize& out) {
    out = SpsSize{};
    if (!nal || len < 2) return -1;
    // nal points at the NAL header byte; the reader starts just after it. out is reset first, so
    // any failure leaves a size of zero.
    BitReader r(reinterpret_cast<const unsigned char*>(nal) + 1, len - 1);
    const std::uint32_t profile = r.bits(8);
    r.bits(8);  // constraint flags
    r.bits(8);  // level_idc
    r.ue();     // seq_parameter_set_id
    std::uint32_t chromaFormat = 1;
    // Only these profile_idc values carry the chroma format and bit-depth fields. Every other
    // profile keeps 4:2:0 (chromaFormat 1).
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
        chromaFormat = r.ue();
        if (chromaFormat > 3) return -2;
        if (chromaFormat == 3) r.bit();  // separate_colour_plane
        r.ue();                          // bit_depth_luma_minus8
        r.ue();                          // bit_depth_chroma_minus8
        r.bit();                         // qpprime_y_zero_transform_bypass
        if (r.bit()) {                   // seq_scaling_matrix_present
            // 4:4:4 has 12 lists, other formats 8. The first six are 4x4 lists (16 entries) and
            // the rest 8x8 (64).
            const int lists = chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.failed(); ++i)
                if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const std::uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        const std::uint32_t cycle = r.ue();
        // The cap of 255 bounds the loop that follows.
        if (cycle > 255) return -2;
        for (std::uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
    } else if (pocType > 2) {
        return -2;
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_allowed
    // Widened to 64 bits so the + 1 cannot wrap; the 16-bit limit is checked below.
    const std::uint64_t widthMbs = static_cast<std::uint64_t>(r.ue()) + 1;
    const std::uint64_t heightUnits = static_cast<std::uint64_t>(r.ue()) + 1;
    const unsigned frameMbsOnly = r.bit();
    if (!frameMbsOnly) r.bit();  // mb_adaptive_frame_field
    r.bit();                     // direct_8x8_inference
    std::uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.bit()) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    // Checked before failed(), because a code that is too long sets both flags.
    if (r.tooLarge()) return -2;
    if (r.failed()) return -1;

    // Crop units follow the chroma subsampling (4:0:0 and 4:4:4 crop in luma samples).
    const std::uint64_t cropUnitX = (chromaFormat == 1 || chromaFormat == 2) ? 2 : 1;
    // Example, 1080p at 4:2:0 with frame_mbs_only 1: 120 macroblocks give 1920, and 68 height
    // units give 1088. A bottom crop of 4 times cropUnitY 2 takes off 8, leaving 1080. Field
    // coding (frameMbsOnly 0) doubles both the height and the vertical crop unit.
    const std::uint64_t cropUnitY = (chromaFormat == 1 ? 2 : 1) * (2 - frameMbsOnly);
    const std::uint64_t width = widthMbs * 16;
    const std::uint64_t height = heightUnits * 16 * (2 - frameMbsOnly);
    const std::uint64_t cropX = (cropLeft + cropRight) * cropUnitX;
    const std::uint64_t cropY = (cropTop + cropBottom) * cropUnitY;
    // A crop equal to or larger than the size is rejected, so a width or height of zero never gets
    // through.
    if (width > 0xffff || height > 0xffff || cropX >= width || cropY >= height) return -2;
    out.width = static_cast<int>(width - cropX);
    out.height = static_cast<int>(height - cropY);
    return 0;
}

int findSps(const char* data, int len) {
    if (!data) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    // The low five bits of the header are the NAL type; 7 is an SPS. A 4-byte start code found at
    // j returns j + 4, the same offset the 3-byte check gives at j + 1.
    for (int j = 0; j + 3 < len; ++j) {
        if (p[j] != 0 || p[j + 1] != 0) continue;
        if (p[j + 2] == 1 && (p[j + 3] & 0x1f) == 7) return j + 3;
        if (j + 4 < len && p[j + 2] == 0 && p[j + 3] == 1 && (p[j + 4] & 0x1f) == 7) return j + 4;
    }
    return -1;
}

bool startsWithStartCode(const char* data, int len) {
    if (!data || len < 3 || data[0] != 0 || data[1] != 0) return false;
    return data[2] == 1 || (len >= 4 && data[2] == 0 && data[3] == 1);
}

bool hasIdr(const char* data, int len) {
    if (!data) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    // Only the 3-byte pattern is checked; a 4-byte start code ends in one. Type 5 is an IDR slice.
    for (int j = 0; j + 3 < len; ++j)
        if (p[j] == 0 && p[j + 1] == 0 && p[j + 2] == 1 && (p[j + 3] & 0x1f) == 5) return true;
    return false;
}

}  // namespace zvmg

#pragma once
// One H.264 access unit in Annex-B form: what it holds, and the fixes the frame contract needs
// (4-byte start codes, SPS and PPS in front of every IDR).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camera {

enum NalType : int { kNalSlice = 1, kNalIdr = 5, kNalSei = 6, kNalSps = 7, kNalPps = 8, kNalAud = 9 };

struct NalUnit {
    std::size_t offset = 0;     // first byte after the start code
    std::size_t size = 0;       // without the start code
    std::size_t codeBytes = 0;  // 3 or 4; 0 when the data did not begin with a start code
    int type = 0;
};

// Splits Annex-B data at its start codes. Data without a leading start code is one NAL unit.
std::vector<NalUnit> splitAnnexB(const std::uint8_t* data, std::size_t len);
// The same into `nals` (cleared first), whose room is kept from call to call.
void splitAnnexB(const std::uint8_t* data, std::size_t len, std::vector<NalUnit>& nals);

// Keeps the latest SPS and PPS seen in the stream and puts them in front of an IDR that comes without.
class AccessUnitFixer {
  public:
    struct Result {
        bool idr = false;
        bool paramSets = false;  // SPS and PPS precede the first IDR slice (after fixing)
        bool rewritten = false;  // the frame is in `out`, not in the input
    };
    // Looks at one access unit; when it must change, writes the fixed form into `out`.
    Result process(const std::uint8_t* data, std::size_t len, std::vector<std::uint8_t>& out);

  private:
    std::vector<std::uint8_t> sps_;
    std::vector<std::uint8_t> pps_;
    std::vector<NalUnit> nals_;  // the units of the frame in hand; kept to spare an allocation a frame
};

}  // namespace camera

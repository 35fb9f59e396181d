#include "camera/h264_au.h"

#include <cstring>

namespace camera {
namespace {

const std::uint8_t kStartCode[4] = {0, 0, 0, 1};

// Position of the next 00 00 01 at or after `from`, or len.
std::size_t findStartCode3(const std::uint8_t* d, std::size_t len, std::size_t from) {
    std::size_t i = from;
    while (i + 2 < len) {
        // The third byte decides fast: only 0x01 there can end a start code, only 0x00 can be inside one.
        if (d[i + 2] > 1) {
            i += 3;
        } else if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            return i;
        } else {
            ++i;
        }
    }
    return len;
}

void append(std::vector<std::uint8_t>& out, const std::uint8_t* d, std::size_t n) {
    out.insert(out.end(), d, d + n);
}

}  // namespace

std::vector<NalUnit> splitAnnexB(const std::uint8_t* data, std::size_t len) {
    std::vector<NalUnit> nals;
    splitAnnexB(data, len, nals);
    return nals;
}

void splitAnnexB(const std::uint8_t* data, std::size_t len, std::vector<NalUnit>& nals) {
    nals.clear();
    if (!data || len == 0) return;
    std::size_t pos = findStartCode3(data, len, 0);
    if (pos != 0 && !(pos == 1 && data[0] == 0)) {
        // No start code in front: the whole first part is one unit.
        NalUnit n;
        n.offset = 0;
        n.codeBytes = 0;
        nals.push_back(n);
    }
    while (pos < len) {
        std::size_t codeStart = pos > 0 && data[pos - 1] == 0 ? pos - 1 : pos;
        if (!nals.empty()) {
            NalUnit& prev = nals.back();
            prev.size = codeStart - prev.offset;
        }
        NalUnit n;
        n.offset = pos + 3;
        n.codeBytes = pos + 3 - codeStart;
        nals.push_back(n);
        pos = findStartCode3(data, len, pos + 3);
    }
    if (!nals.empty()) nals.back().size = len - nals.back().offset;
    for (NalUnit& n : nals) {
        // Trailing zero bytes belong to no unit (they may be the first zero of a 4-byte code).
        while (n.size > 0 && data[n.offset + n.size - 1] == 0) --n.size;
        n.type = n.size > 0 ? (data[n.offset] & 0x1f) : 0;
    }
}

AccessUnitFixer::Result AccessUnitFixer::process(const std::uint8_t* data, std::size_t len,
                                                 std::vector<std::uint8_t>& out) {
    Result r;
    splitAnnexB(data, len, nals_);
    const std::vector<NalUnit>& nals = nals_;
    bool sps = false, pps = false, badCodes = false;
    bool spsBeforeIdr = false, ppsBeforeIdr = false;
    for (const NalUnit& n : nals) {
        if (n.codeBytes != 4) badCodes = true;
        if (n.size == 0) continue;
        if (n.type == kNalSps) {
            sps = true;
            sps_.assign(data + n.offset, data + n.offset + n.size);
        } else if (n.type == kNalPps) {
            pps = true;
            pps_.assign(data + n.offset, data + n.offset + n.size);
        } else if (n.type == kNalIdr && !r.idr) {
            r.idr = true;
            spsBeforeIdr = sps;
            ppsBeforeIdr = pps;
        }
    }
    bool addSets = r.idr && !(spsBeforeIdr && ppsBeforeIdr) && !sps_.empty() && !pps_.empty();
    r.paramSets = r.idr && ((spsBeforeIdr && ppsBeforeIdr) || addSets);
    if (!badCodes && !addSets) return r;

    out.clear();
    out.reserve(len + sps_.size() + pps_.size() + 16);
    bool added = false;
    for (const NalUnit& n : nals) {
        if (n.size == 0) continue;
        if (addSets && !added && n.type != kNalAud) {
            // After an access unit delimiter, which must stay first.
            append(out, kStartCode, 4);
            append(out, sps_.data(), sps_.size());
            append(out, kStartCode, 4);
            append(out, pps_.data(), pps_.size());
            added = true;
        }
        append(out, kStartCode, 4);
        append(out, data + n.offset, n.size);
    }
    r.rewritten = true;
    return r;
}

}  // namespace camera

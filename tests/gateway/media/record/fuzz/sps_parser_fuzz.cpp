// libFuzzer target for the SPS parser and the start-code searches: any bytes, read only inside an
// allocation of exactly their size, give an error or a size within 16 bits, never a crash or a hang.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "media/record/sps_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    std::unique_ptr<char[]> buf(new char[size == 0 ? 1 : size]);
    if (size) std::memcpy(buf.get(), data, size);
    const int len = static_cast<int>(size);
    zvmg::SpsSize s;
    if (zvmg::parseSps(buf.get(), len, s) == 0) {
        if (s.width < 1 || s.width > 0xffff || s.height < 1 || s.height > 0xffff) __builtin_trap();
    } else if (s.width != 0 || s.height != 0) {
        __builtin_trap();
    }
    const int at = zvmg::findSps(buf.get(), len);
    if (at >= len || at < -1) __builtin_trap();
    if (at >= 0) zvmg::parseSps(buf.get() + at, len - at, s);
    zvmg::hasIdr(buf.get(), len);
    return 0;
}

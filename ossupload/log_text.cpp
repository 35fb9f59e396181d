/*
 * Copies text, turning each byte below 0x20 and DEL into a four-character \xNN escape; all other
 * bytes pass unchanged.
 */
#include "log_text.h"

#include <cstdio>

namespace oss {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            // Four characters plus the terminating null.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace oss

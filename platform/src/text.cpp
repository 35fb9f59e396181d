/*
 * Converts between UTF-8 byte strings and wide strings, one code point per wide unit, and supplies
 * a random lowercase UUID string and ASCII-only case folding and comparison. Both directions
 * replace anything that is not a valid scalar value with U+FFFD, so neither fails on bad input.
 */
#include "platform/text.h"

#include <uuid/uuid.h>

#include <cstdint>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes c as 1 to 4 UTF-8 bytes, the count chosen by its range. For example, 0xE9 gives 0xC3 then
// 0xA9. Values above 0x10FFFF and surrogates are first turned into U+FFFD.
void appendUtf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::wstring ansiToWide(std::string_view s) {
    // The smallest code point each sequence length may carry, indexed by the count of continuation
    // bytes. A smaller decoded value is an overlong form.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    std::wstring out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        int extra = 0;
        char32_t c = 0;
        if ((b & 0xE0) == 0xC0) {
            extra = 1, c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, c = b & 0x07;
        }
        // A lead byte that is a stray continuation byte, or 0xF8 and above, leaves extra at 0 and
        // fails here. So does a sequence cut off by the end of the input.
        bool ok = extra > 0 && i + extra < s.size();
        for (int k = 1; ok && k <= extra; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            ok = (cb & 0xC0) == 0x80;
            c = (c << 6) | (cb & 0x3F);
        }
        // Overlong forms and surrogates are not UTF-8.
        if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += static_cast<wchar_t>(kReplacement);
            // Only one byte is skipped, so decoding resynchronises at the next byte. C0 80 decodes
            // to 0, which is below 0x80, and yields two replacements, one per byte.
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += extra + 1;
    }
    return out;
}

std::wstring ansiToWide(const char* text) {
    return text ? ansiToWide(std::string_view(text)) : std::wstring();
}

std::string wideToAnsi(std::wstring_view s) {
    std::string out;
    out.reserve(s.size());
    for (wchar_t w : s) appendUtf8(out, static_cast<char32_t>(static_cast<std::uint32_t>(w)));
    return out;
}

std::string wideToAnsi(const wchar_t* text) {
    return text ? wideToAnsi(std::wstring_view(text)) : std::string();
}

std::string newUuid() {
    uuid_t id;
    uuid_generate_random(id);
    // Room for 36 characters of text plus the terminator.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Only A to Z are folded; every other byte, including all non-ASCII ones, must match exactly.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace platform

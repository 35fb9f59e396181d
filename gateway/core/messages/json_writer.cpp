/*
 * Escapes text into JSON strings and builds compact JSON through JsonWriter. JsonWriter keeps a
 * stack of frames, one per open object or array, each recording whether it is an object and
 * whether a member has been written yet. Every add or begin first calls member, which writes the
 * separating comma and, inside objects, the escaped key. The redaction functions only forward to
 * the platform.
 */
#include "core/messages/json_writer.h"

#include "platform/redact.h"

#include <array>
#include <cctype>

namespace zvmg {
namespace {

const char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xf];
    out += kHex[(cp >> 8) & 0xf];
    out += kHex[(cp >> 4) & 0xf];
    out += kHex[cp & 0xf];
}

// Length of the well-formed UTF-8 sequence at text[i] (2..4), or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i, unsigned& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    std::size_t len;
    unsigned min;
    // Lead bytes 0xc0, 0xc1 and 0xf5 and above fall to the else branch, since they can only begin
    // overlong or out-of-range forms; cp starts with the lead byte's payload bits.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
        cp = b0 & 0x1f;
        min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        cp = b0 & 0x0f;
        min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not UTF-8.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 80 A8 gives 0x2, then 0x80, then 0x2028, with
        // length 3.
        cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
    return len;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    // Reserves room for the unescaped length plus the two quotes; escapes can still grow the
    // string.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '$':
                    appendU(out, c);
                    break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        appendU(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        unsigned cp = 0;
        std::size_t len = utf8SequenceLength(text, i, cp);
        if (len == 0) {
            // An invalid byte is replaced and only that one byte is consumed, so scanning resumes
            // at the next byte and each stray byte gives its own U+FFFD.
            appendU(out, 0xfffd);
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            appendU(out, cp);
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    out += '"';
}

std::string jsonQuote(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

void JsonWriter::member(std::string_view key) {
    // With no open frame nothing is written, so a top-level value gets no comma and no key.
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (!f.first) out_ += ',';
    f.first = false;
    if (f.object) {
        appendJsonString(out_, key);
        out_ += ':';
    }
}

JsonWriter& JsonWriter::open(std::string_view key, bool object) {
    member(key);
    out_ += object ? '{' : '[';
    // The new frame starts with first set, so its first member gets no comma.
    stack_.push_back({object, true});
    return *this;
}

// An end that does not match the innermost begin is ignored.
JsonWriter& JsonWriter::close(bool object) {
    if (!stack_.empty() && stack_.back().object == object) {
        stack_.pop_back();
        out_ += object ? '}' : ']';
    }
    return *this;
}

JsonWriter& JsonWriter::add(std::string_view key, std::string_view value) {
    member(key);
    appendJsonString(out_, value);
    return *this;
}

JsonWriter& JsonWriter::add(std::string_view key, bool value) {
    return addRaw(key, value ? "true" : "false");
}

JsonWriter& JsonWriter::addNull(std::string_view key) {
    return addRaw(key, "null");
}

JsonWriter& JsonWriter::addRaw(std::string_view key, std::string_view json) {
    member(key);
    out_.append(json);
    return *this;
}

bool isSecretKey(std::string_view key) {
    return platform::isSecretKey(key);
}

std::string redactSecrets(std::string_view text) {
    return platform::redactSecrets(text);
}

}  // namespace zvmg

#include "core/messages/json_writer.h"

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
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
    return len;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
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

namespace {

bool containsNoCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size() &&
               std::tolower(static_cast<unsigned char>(text[i + k])) == static_cast<unsigned char>(word[k]))
            ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// Decodes the JSON string token that starts at text[i] (a '"'); returns the index past its closing
// quote, or text.size() when it is cut off. Escapes are decoded so that a key cannot hide behind them.
std::size_t readString(std::string_view text, std::size_t i, std::string& decoded) {
    decoded.clear();
    ++i;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') return i + 1;
        if (c != '\\') {
            decoded += c;
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return text.size();
        char e = text[i + 1];
        i += 2;
        switch (e) {
            case 'u': {
                if (i + 4 > text.size()) return text.size();
                unsigned cp = 0;
                for (int k = 0; k < 4; ++k) {
                    char h = text[i + k];
                    cp <<= 4;
                    if (h >= '0' && h <= '9')
                        cp |= h - '0';
                    else if (h >= 'a' && h <= 'f')
                        cp |= h - 'a' + 10;
                    else if (h >= 'A' && h <= 'F')
                        cp |= h - 'A' + 10;
                }
                i += 4;
                // Key names are ASCII; anything else only has to differ from them.
                decoded += cp < 0x80 ? static_cast<char>(cp) : '?';
                break;
            }
            case 'n':
                decoded += '\n';
                break;
            case 't':
                decoded += '\t';
                break;
            case 'r':
                decoded += '\r';
                break;
            case 'b':
                decoded += '\b';
                break;
            case 'f':
                decoded += '\f';
                break;
            default:
                decoded += e;
        }
    }
    return text.size();
}

std::size_t skipSpace(std::string_view text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

// End of the value that starts at text[i]: a string, a nested object or array (brackets counted,
// strings skipped), or a bare word up to the next ',', '}' or ']'.
std::size_t skipValue(std::string_view text, std::size_t i) {
    std::string ignored;
    if (i >= text.size()) return i;
    if (text[i] == '"') return readString(text, i, ignored);
    if (text[i] == '{' || text[i] == '[') {
        int depth = 0;
        while (i < text.size()) {
            char c = text[i];
            if (c == '"') {
                i = readString(text, i, ignored);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i;
}

}  // namespace

bool isSecretKey(std::string_view key) {
    static constexpr std::array<std::string_view, 6> kNamed = {
        "cameraPassword", "sipClientPwd", "turnServerPassword", "ossServerKey", "ossServerSecret", "devPwd"};
    for (auto n : kNamed)
        if (key == n) return true;
    return containsNoCase(key, "password") || containsNoCase(key, "pwd") || containsNoCase(key, "secret");
}

std::string redactSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::string token;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        std::size_t end = readString(text, i, token);
        out.append(text.substr(i, end - i));
        i = end;
        std::size_t colon = skipSpace(text, i);
        if (colon >= text.size() || text[colon] != ':' || !isSecretKey(token)) continue;
        std::size_t start = skipSpace(text, colon + 1);
        out.append(text.substr(i, start - i));
        out += "\"***\"";
        i = skipValue(text, start);
    }
    return out;
}

}  // namespace zvmg

/*
 * Makes log-safe copies of text that may hold secrets. For valid JSON, Redactor parses the whole
 * input strictly and rebuilds it. Each string is decoded and re-escaped by appendQuoted after any
 * ICE password in it has been masked. The value of every key that isSecretKey accepts becomes
 * "***". redactJson returns nothing for invalid input, and receivedForLog then logs only the
 * input's size. redactSecrets instead scans any text, possibly cut-off JSON, with readString,
 * skipSpace and skipValue. It replaces what follows each secret key and then masks ICE passwords
 * in the raw result.
 */
#include "platform/redact.h"

#include <array>
#include <cctype>
#include <cstdint>

namespace platform {
namespace {

// Whatever follows this marker up to the next stop character is replaced by kHidden.
constexpr std::string_view kIcePwd = "a=ice-pwd:";
constexpr std::string_view kHidden = "***";
// value() fails once nesting goes deeper than this, so such input makes redactJson return nothing.
constexpr int kMaxDepth = 64;

// Only the characters of `text` are lowered, so `word` must already be lowercase. For example,
// "TurnPwd" contains "pwd". This is a plain scan that tries every start position.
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

// Hides what follows every "a=ice-pwd:" up to the first of `stops` (or the end).
std::string hideIcePasswords(std::string_view text, std::string_view stops) {
    // Example with stops "\r\n": "a=ice-pwd:abc\r\nx" becomes "a=ice-pwd:***\r\nx". The stop
    // character itself is kept because the next pass copies from it. An empty password still gets
    // "***", and every occurrence is handled.
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t at = text.find(kIcePwd, pos);
        if (at == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        at += kIcePwd.size();
        out.append(text.substr(pos, at - pos));
        out.append(kHidden);
        std::size_t end = text.find_first_of(stops, at);
        // With no stop character left, the rest of the text is dropped and the loop ends.
        pos = end == std::string_view::npos ? text.size() : end;
    }
    return out;
}

// Encodes one code point in 1 to 4 UTF-8 bytes. For example, 0xE9 gives 0xC3 0xA9. string() passes
// only values up to 0x10FFFF, and it has already turned surrogates into U+FFFD.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void appendQuoted(std::string& out, std::string_view value) {
    static const char* kHex = "0123456789abcdef";
    out += '"';
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\u00";
                    out += kHex[u >> 4];
                    out += kHex[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Strict parser that writes the redacted copy as it goes.
class Redactor {
  public:
    // text_ is only a view, so the text must outlive the Redactor.
    explicit Redactor(std::string_view text) : text_(text) {}

    // Anything other than white space after the top-level value makes the whole parse fail. out_
    // is moved out, so each Redactor is meant for one run.
    std::optional<std::string> run() {
        space();
        if (!value(0)) return std::nullopt;
        space();
        if (i_ != text_.size()) return std::nullopt;
        return std::move(out_);
    }

  private:
    void space() {
        while (i_ < text_.size() &&
               (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r'))
            ++i_;
    }
    // The word is copied to the output as written. A run such as "trueX" passes here and then
    // fails at the following comma, bracket or end check.
    bool literal(std::string_view word) {
        if (text_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        out_.append(word);
        return true;
    }
    // Reads exactly four hex digits and advances i_ past each one; "00e9" gives 0xE9. On a bad
    // digit i_ is left partway through, which does not matter because any failure ends the whole
    // parse.
    bool hex4(std::uint32_t& cp) {
        if (i_ + 4 > text_.size()) return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = text_[i_++];
            cp <<= 4;
            if (h >= '0' && h <= '9')
                cp |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                cp |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                cp |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // A string token into `decoded`; nothing is written.
    bool string(std::string& decoded) {
        decoded.clear();
        if (i_ >= text_.size() || text_[i_] != '"') return false;
        ++i_;
        while (i_ < text_.size()) {
            const char c = text_[i_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                decoded += c;
                continue;
            }
            if (i_ >= text_.size()) return false;
            const char e = text_[i_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    decoded += e;
                    break;
                case 'b':
                    decoded += '\b';
                    break;
                case 'f':
                    decoded += '\f';
                    break;
                case 'n':
                    decoded += '\n';
                    break;
                case 'r':
                    decoded += '\r';
                    break;
                case 't':
                    decoded += '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(i_, 2) == "\\u") {
                        i_ += 2;
                        std::uint32_t low = 0;
                        if (!hex4(low)) return false;
                        if (low >= 0xDC00 && low < 0xE000)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else
                            cp = 0xFFFD;
                    } else if (cp >= 0xD800 && cp < 0xE000) {
                        cp = 0xFFFD;
                    }
                    appendUtf8(decoded, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        // An unterminated string is a failure.
        return false;
    }
    // Accepts a single 0 or a digit run, then an optional fraction and exponent, each of which
    // needs at least one digit. "01" stops after the 0 and fails at the caller when '1' is found
    // where a comma or bracket should be. The text is copied verbatim, so no precision is lost.
    bool number() {
        const std::size_t start = i_;
        if (i_ < text_.size() && text_[i_] == '-') ++i_;
        auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i_]))) ++i_;
            return i_ > from;
        };
        if (i_ < text_.size() && text_[i_] == '0')
            ++i_;
        else if (!digits())
            return false;
        if (i_ < text_.size() && text_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < text_.size() && (text_[i_] == 'e' || text_[i_] == 'E')) {
            ++i_;
            if (i_ < text_.size() && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        out_.append(text_.substr(start, i_ - start));
        return true;
    }
    // Each object or array adds one to depth. A string value is decoded before redactSdp sees it,
    // so an ICE password whose line break was written as the escape \r\n is still found.
    bool value(int depth) {
        if (depth > kMaxDepth || i_ >= text_.size()) return false;
        const char c = text_[i_];
        if (c == '{') return object(depth + 1);
        if (c == '[') return array(depth + 1);
        if (c == '"') {
            std::string decoded;
            if (!string(decoded)) return false;
            appendQuoted(out_, redactSdp(decoded));
            return true;
        }
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        return number();
    }
    // Writes the opening bracket; true (the closing one written too) when nothing is inside.
    bool opensEmpty(char open, char close) {
        // When this returns false, the opening bracket has been written and i_ stands at the first
        // non-space character inside, so the caller goes on to parse members.
        ++i_;
        out_ += open;
        space();
        if (i_ >= text_.size() || text_[i_] != close) return false;
        ++i_;
        out_ += close;
        return true;
    }
    // After a member or element: 1 at the closing bracket, 0 at a comma (either written), -1 otherwise.
    int next(char close) {
        space();
        if (i_ >= text_.size() || (text_[i_] != close && text_[i_] != ',')) return -1;
        const char c = text_[i_++];
        out_ += c;
        return c == close ? 1 : 0;
    }
    // Keys are re-quoted but never redacted, and duplicate keys are each kept.
    bool object(int depth) {
        if (opensEmpty('{', '}')) return true;
        std::string key;
        while (true) {
            space();
            if (!string(key)) return false;
            appendQuoted(out_, key);
            space();
            if (i_ >= text_.size() || text_[i_] != ':') return false;
            ++i_;
            out_ += ':';
            space();
            // A secret value of any type is still parsed at the same depth, both to find where it
            // ends and to check it. The output is then cut back to the mark, so {"devPwd":{"a":1}}
            // becomes {"devPwd":"***"}.
            if (isSecretKey(key)) {
                // Parsed for its end only; nothing of it is written.
                const std::size_t mark = out_.size();
                if (!value(depth)) return false;
                out_.resize(mark);
                appendQuoted(out_, kHidden);
            } else if (!value(depth)) {
                return false;
            }
            // A negative result means neither a comma nor the closing brace followed, so the parse
            // fails; a positive one means the object is complete.
            if (const int n = next('}'); n != 0) return n > 0;
        }
    }
    bool array(int depth) {
        if (opensEmpty('[', ']')) return true;
        while (true) {
            space();
            if (!value(depth)) return false;
            if (const int n = next(']'); n != 0) return n > 0;
        }
    }

    // The input, the read position within it, and the rebuilt output.
    std::string_view text_;
    std::size_t i_ = 0;
    std::string out_;
};

// The tolerant scanner's pieces: a string token decoded (to the end when cut off), white space, and
// the end of a value (nested brackets counted, strings skipped).
std::size_t readString(std::string_view text, std::size_t i, std::string& decoded) {
    decoded.clear();
    ++i;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') return i + 1;
        if (c != '\\') {
            decoded += c;
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return text.size();
        const char e = text[i + 1];
        i += 2;
        if (e == 'u') {
            if (i + 4 > text.size()) return text.size();
            unsigned cp = 0;
            for (int k = 0; k < 4; ++k) {
                const char h = text[i + k];
                cp <<= 4;
                if (h >= '0' && h <= '9')
                    cp |= static_cast<unsigned>(h - '0');
                else if (h >= 'a' && h <= 'f')
                    cp |= static_cast<unsigned>(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F')
                    cp |= static_cast<unsigned>(h - 'A' + 10);
            }
            i += 4;
            // Key names are ASCII; anything else only has to differ from them.
            decoded += cp < 0x80 ? static_cast<char>(cp) : '?';
        } else {
            decoded += e == 'n'   ? '\n'
                       : e == 't' ? '\t'
                       : e == 'r' ? '\r'
                       : e == 'b' ? '\b'
                       : e == 'f' ? '\f'
                                  : e;
        }
    }
    return text.size();
}

std::size_t skipSpace(std::string_view text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

// Strings are skipped whole, so brackets inside them are not counted. Braces and square brackets
// share one counter, so `{"a":"}"} ,` ends just after the second brace. An unbalanced container
// runs to the end of the text, and a scalar ends before the next ',', '}' or ']'.
std::size_t skipValue(std::string_view text, std::size_t i) {
    std::string ignored;
    if (i >= text.size()) return i;
    if (text[i] == '"') return readString(text, i, ignored);
    if (text[i] == '{' || text[i] == '[') {
        int depth = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                i = readString(text, i, ignored);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return i;
    }
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i;
}

}  // namespace

// A key counts as secret if it is one of the exact names, or if it contains "password", "pwd" or
// "secret" in any letter case. For example, "iceServerPwd" and "SECRET_KEY" both match.
bool isSecretKey(std::string_view key) {
    static constexpr std::array<std::string_view, 6> kNamed = {
        "cameraPassword", "sipClientPwd", "turnServerPassword", "ossServerKey", "ossServerSecret", "devPwd"};
    for (auto n : kNamed)
        if (key == n) return true;
    return containsNoCase(key, "password") || containsNoCase(key, "pwd") || containsNoCase(key, "secret");
}

// The text is expected to be decoded, so real CR and LF characters end a line.
std::string redactSdp(std::string_view sdp) {
    return hideIcePasswords(sdp, "\r\n");
}

// Empty or invalid input gives no value.
std::optional<std::string> redactJson(std::string_view text) {
    return Redactor(text).run();
}

// Nothing from invalid input reaches the log except its length, for example "<12 bytes, not
// JSON>".
std::string receivedForLog(std::string_view text) {
    if (auto safe = redactJson(text)) return std::move(*safe);
    return "<" + std::to_string(text.size()) + " bytes, not JSON>";
}

// Text is copied raw, keeping its original escaping. Only a quoted token followed by a colon and
// accepted by isSecretKey changes anything. The colon and white space after it are kept, and the
// value, whatever its type, becomes "***".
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
        const std::size_t end = readString(text, i, token);
        out.append(text.substr(i, end - i));
        i = end;
        const std::size_t colon = skipSpace(text, i);
        // A string that is not a secret key is kept as copied, and scanning resumes right after
        // it.
        if (colon >= text.size() || text[colon] != ':' || !isSecretKey(token)) continue;
        const std::size_t start = skipSpace(text, colon + 1);
        out.append(text.substr(i, start - i));
        out += "\"***\"";
        // A value that is cut off takes the rest of the text with it, so nothing of it is copied.
        i = skipValue(text, start);
    }
    // Inside JSON text a line of an SDP ends at an escaped line break, a quote or a backslash.
    return hideIcePasswords(out, "\r\n\"\\");
}

}  // namespace platform

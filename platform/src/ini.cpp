/*
 * Reads and writes key=value settings in INI files. Every read parses the whole file again:
 * readFile splits it into lines and remembers the BOM and line-end style. Section and key names
 * compare without regard to ASCII case. Values lose surrounding blanks and one pair of matching
 * quotes. getInt logs values that are out of range or not numbers, hiding secrets. writeString
 * serialises writes in this process behind one mutex. It replaces the key's line or inserts a new
 * one, then writes the whole file anew through writeFileAtomically with the BOM and line ends it
 * had.
 */
#include "platform/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/redact.h"
#include "platform/sync/mutex.h"
#include "platform/text.h"

namespace platform::ini {
namespace {

// Writes of any INI file, one at a time (read, change, temp file, rename).
platform::Mutex g_writeMutex;

// Only ASCII white space is removed. The result views into s.
std::string_view trim(std::string_view s) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

struct File {
    bool exists = false;
    FileRead status = FileRead::Missing;
    bool bom = false;
    bool crlf = false;
    std::vector<std::string> lines;  // without line ends
};

File readFile(const std::string& path) {
    File f;
    std::string text;
    f.status = readRegularFile(path, text);
    if (f.status != FileRead::Read) return f;
    f.exists = true;
    std::string_view view(text);
    // The BOM is set aside so the first header is recognised, and writeString puts it back.
    if (view.substr(0, 3) == "\xEF\xBB\xBF") {
        f.bom = true;
        view.remove_prefix(3);
    }
    std::size_t pos = 0;
    bool first = true;
    while (pos < view.size()) {
        // A last line without a newline is kept, and a final newline adds no empty line. "a\nb\n"
        // gives "a" and "b", while "a\n\n" gives "a" and "".
        std::size_t nl = view.find('\n', pos);
        std::string_view line =
            view.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        bool hadCr = !line.empty() && line.back() == '\r';
        if (hadCr) line.remove_suffix(1);
        // The first line's ending decides the style for the whole file. A file with no newline
        // keeps "\n".
        if (first && nl != std::string_view::npos) f.crlf = hadCr;
        first = false;
        f.lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return f;
}

// The section a line opens, or nothing when it opens none.
std::optional<std::string_view> sectionOf(std::string_view line) {
    // Text after the first ']' is ignored, so "[ Net ] ; x" opens section "Net".
    line = trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return trim(line.substr(1, close - 1));
}

struct Pair {
    std::string_view key;
    std::string_view value;
};

std::optional<Pair> pairOf(std::string_view line) {
    line = trim(line);
    // Lines starting with ';' are comments, and so are lines that are headers.
    if (line.empty() || line.front() == ';' || line.front() == '[') return std::nullopt;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Splits at the first '=', so "a = b=c" gives key "a" and value "b=c".
    return Pair{trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
}

std::string_view unquote(std::string_view v) {
    // Strips only a matching pair: "'x'" becomes x, while "\"x'" stays as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// Index of the line holding section/key, or -1.
long findKey(const File& f, std::string_view section, std::string_view key) {
    // inSection is set again at every header, so keys under a repeated header of the same name are
    // found too. Lines before any header belong to no section. The first match wins.
    bool inSection = false;
    for (std::size_t i = 0; i < f.lines.size(); ++i) {
        if (auto s = sectionOf(f.lines[i])) {
            inSection = equalsNoCase(*s, section);
            continue;
        }
        if (!inSection) continue;
        if (auto p = pairOf(f.lines[i]); p && equalsNoCase(p->key, key)) return static_cast<long>(i);
    }
    return -1;
}

std::optional<std::string> lookup(const std::string& path, std::string_view section, std::string_view key) {
    File f = readFile(path);
    long i = findKey(f, section, key);
    if (i < 0) return std::nullopt;
    // pairOf succeeds here, because findKey returns only lines it parsed as pairs.
    return std::string(unquote(pairOf(f.lines[static_cast<std::size_t>(i)])->value));
}

// A setting's text as an ERROR line may show it: control characters escaped, cut, and hidden whole
// for a secret (a password or secret by the redaction rule, or an access key such as "oss_key").
std::string shownValue(std::string_view key, std::string_view text) {
    // Any key ending in "key", in any case, is hidden as well as the keys isSecretKey names.
    if (isSecretKey(key) || (key.size() >= 3 && equalsNoCase(key.substr(key.size() - 3), "key")))
        return "***";
    return platform::log::escapeControls(text, 40);
}

// Text that is there but starts with no digit (after an optional sign).
bool notANumber(std::string_view text) {
    text = unquote(trim(text));
    // Empty text is not reported, because parseInt already returns the default for it.
    if (text.empty()) return false;
    if (text[0] == '-' || text[0] == '+') text.remove_prefix(1);
    return text.empty() || text[0] < '0' || text[0] > '9';
}

bool hasForbidden(std::string_view s) {
    // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// Reads an optional sign and then digits up to the first other character, so "12ab" gives 12 and
// "abc" gives 0.
int parseInt(std::string_view text, int def, bool* outOfRange) {
    if (outOfRange) *outOfRange = false;
    text = unquote(trim(text));
    if (text.empty()) return def;
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        ++i;
    }
    // Digits past the 32-bit range are still read, so the value is known to be out of range.
    constexpr std::int64_t kLimit = std::int64_t{INT32_MAX} + 1;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), kLimit + 1);
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) {
        if (outOfRange) *outOfRange = true;
        return def;
    }
    return static_cast<int>(value);
}

std::string getString(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view def) {
    auto v = lookup(path, section, key);
    return v ? *v : std::string(def);
}

int getInt(const std::string& path, std::string_view section, std::string_view key, int def, long long min,
           long long max) {
    auto v = lookup(path, section, key);
    // A missing key gives def without a log line.
    if (!v) return def;
    bool outOfRange = false;
    int value = parseInt(*v, def, &outOfRange);
    if (outOfRange || value < min || value > max) {
        ZV_LOG_ERROR("%s: [%.*s] %.*s = %s is outside %lld..%lld; the default %d is used", path.c_str(),
                     static_cast<int>(section.size()), section.data(), static_cast<int>(key.size()),
                     key.data(), shownValue(key, *v).c_str(), min, max, def);
        return def;
    }
    // Text without digits reads as 0 like the profile functions, but never silently: a switch set to
    // a word would otherwise turn off without a trace.
    if (notANumber(*v))
        ZV_LOG_ERROR("%s: [%.*s] %.*s = %s is not a number; it reads as %d", path.c_str(),
                     static_cast<int>(section.size()), section.data(), static_cast<int>(key.size()),
                     key.data(), shownValue(key, *v).c_str(), value);
    return value;
}

int writeString(const std::string& path, std::string_view section, std::string_view key,
                std::string_view value) {
    // Refuses anything that would break the line structure: line breaks or NUL anywhere, '=' in
    // the key, ']' in the section, or an empty name.
    if (hasForbidden(value) || hasForbidden(section) || hasForbidden(key) || trim(key).empty() ||
        key.find('=') != std::string_view::npos || section.find(']') != std::string_view::npos ||
        trim(section).empty()) {
        ZV_LOG_ERROR("refused to write [%.*s] %.*s: a name or the value holds a line break, NUL or separator",
                     static_cast<int>(section.size()), section.data(), static_cast<int>(key.size()),
                     key.data());
        return kBadValue;
    }
    // Held across read, change and write, so two writers in this process cannot both start from
    // the old text and lose one change.
    platform::MutexLock lock(g_writeMutex);
    File f = readFile(path);
    // A missing file is not refused; it is created.
    if (f.status == FileRead::NotRegular || f.status == FileRead::Failed) {
        // Replacing it would lose what it holds (or what is behind it); leave it to the operator.
        ZV_LOG_ERROR("refused to write [%.*s] %.*s: %s is not a readable regular file",
                     static_cast<int>(section.size()), section.data(), static_cast<int>(key.size()),
                     key.data(), path.c_str());
        return kIoError;
    }
    std::string newLine = std::string(trim(key)) + "=" + std::string(value);

    long at = findKey(f, section, key);
    if (at >= 0) {
        // The whole line is replaced, including any quotes it had.
        f.lines[static_cast<std::size_t>(at)] = newLine;
    } else {
        // Append after the last non-blank line of the first matching section.
        long sectionStart = -1, insertAt = -1;
        for (std::size_t i = 0; i < f.lines.size(); ++i) {
            if (auto s = sectionOf(f.lines[i])) {
                if (sectionStart >= 0) break;
                if (equalsNoCase(*s, section)) sectionStart = insertAt = static_cast<long>(i);
                continue;
            }
            if (sectionStart >= 0 && !trim(f.lines[i]).empty()) insertAt = static_cast<long>(i);
        }
        if (sectionStart >= 0) {
            f.lines.insert(f.lines.begin() + insertAt + 1, newLine);
        } else {
            // A section not found is appended at the end under its trimmed name.
            f.lines.push_back("[" + std::string(trim(section)) + "]");
            f.lines.push_back(newLine);
        }
    }
    std::string text = f.bom ? "\xEF\xBB\xBF" : "";
    const char* eol = f.crlf ? "\r\n" : "\n";
    // Every line gets the line end, so the file always ends with one.
    for (const auto& l : f.lines) text += l + eol;
    // The new file gets mode 0600.
    return writeFileAtomically(path, text, 0600) == 0 ? kWritten : kIoError;
}

}  // namespace platform::ini

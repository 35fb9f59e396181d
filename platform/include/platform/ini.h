#pragma once
// Profile files (cfg.ini) read and written the way the Windows profile-string functions do:
// section and key names compared without regard to case, space trimmed around names and values,
// one pair of quotes around a value removed, ';' comment lines, the first match wins, CRLF and a
// UTF-8 byte-order mark accepted. Writes replace the first occurrence in place, else append to the
// section, else add the section; every other line is kept. Writes are serialised in the process and
// go through a temp file and rename; a new file gets mode 0600.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::ini {

enum WriteResult : int {
    kWritten = 0,
    kBadValue = -1,  // CR, LF or NUL in the value, or a name that cannot be written
    kIoError = -2,
};

// The value, or `def` when the file, section or key is missing or the file is not a regular file.
std::string getString(const std::string& path, std::string_view section, std::string_view key,
                      std::string_view def = {});

// Like GetPrivateProfileInt (leading sign and digits; no digits gives 0; a missing key or an empty
// value gives `def`), except that nothing wraps: a number outside `min`..`max` (by default the 32-bit
// range) gives `def`, with an ERROR line naming the key.
int getInt(const std::string& path, std::string_view section, std::string_view key, int def,
           long long min = INT32_MIN, long long max = INT32_MAX);

// Parses an integer the same way: empty text gives `def`; a number outside the 32-bit range gives
// `def` and sets `*outOfRange`.
int parseInt(std::string_view text, int def, bool* outOfRange = nullptr);

// Writes refuse a path that exists but is not a regular file (kIoError, logged).
int writeString(const std::string& path, std::string_view section, std::string_view key,
                std::string_view value);

}  // namespace platform::ini

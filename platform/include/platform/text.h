#pragma once
// Text conversions and identifiers. Text is UTF-8 everywhere; wide strings are converted with a
// UTF-8 codec that does not depend on the locale.

#include <string>
#include <string_view>

namespace platform {

// UTF-8 to wide text; bytes that are not UTF-8 become U+FFFD. Empty or null input gives "".
std::wstring ansiToWide(const char* text);
std::wstring ansiToWide(std::string_view text);
// Wide text to UTF-8; values that are no code point become U+FFFD.
std::string wideToAnsi(const wchar_t* text);
std::string wideToAnsi(std::wstring_view text);

// A fresh random UUID as 36 lower-case characters.
std::string newUuid();

// Lower-case copy of ASCII letters; other bytes unchanged.
std::string toLowerAscii(std::string_view s);
bool equalsNoCase(std::string_view a, std::string_view b);

}  // namespace platform

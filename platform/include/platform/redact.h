#pragma once
// The one place that decides what of a received or sent text may reach a log line. Secrets are the
// gateway's credential members ("cameraPassword", "sipClientPwd", "turnServerPassword",
// "ossServerKey", "ossServerSecret", "devPwd"), every member whose name contains "password", "pwd" or
// "secret" (any letter case, at any depth), and the value of every "a=ice-pwd:" line of an SDP.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// True for a member name whose value is a secret.
bool isSecretKey(std::string_view key);

// The text with the value of every "a=ice-pwd:" line replaced by "***" (up to the line's end; a
// carriage return before the line feed stays).
std::string redactSdp(std::string_view sdp);

// One JSON value, parsed strictly (the whole text, RFC 8259, nesting up to 64), written back
// compact with every secret member's value replaced by "***" and the ICE password of every string
// hidden. nullopt when the text is not one JSON value.
std::optional<std::string> redactJson(std::string_view text);

// A received text as it may be logged: the redacted JSON when it parses, else only its length
// ("<N bytes, not JSON>"): a piece of a message can carry the tail of a secret.
std::string receivedForLog(std::string_view text);

// Best effort for a piece of JSON that need not parse (cut, or broken): secret members' values
// become "***" (a value cut off by the end is hidden whole) and ICE passwords are hidden; the rest
// is kept as it is.
std::string redactSecrets(std::string_view text);

}  // namespace platform

#pragma once
// Camera addresses: only rtsp and rtsps, credentials percent-encoded into the authority, and a form
// with the credentials blanked for log lines.

#include <string>
#include <string_view>

namespace camera {

// Everything but RFC 3986 unreserved characters as %XX.
std::string percentEncode(std::string_view text);

enum class UrlError { None = 0, Scheme, Characters, NoHost, CredentialsTooLong };

struct RtspUrl {
    std::string url;       // what the RTSP client opens
    std::string redacted;  // for log lines: no user name or password
    bool tls = false;      // rtsps
};

// Checks `uri` and puts user:password into it (replacing credentials it holds) when user is not
// empty. The scheme is compared without regard to case and written in lower case.
UrlError buildRtspUrl(std::string_view uri, std::string_view user, std::string_view password, RtspUrl& out);

// Blanks what lies between "://" and "@" of every address in a text (the RTSP client's log lines, our own).
std::string redactUrlCredentials(std::string_view text);

// Replaces every occurrence of the secret, as it is and percent-encoded, with "***".
std::string maskSecret(std::string text, std::string_view secret);

}  // namespace camera

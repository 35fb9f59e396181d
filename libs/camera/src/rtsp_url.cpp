#include "camera/rtsp_url.h"

#include <cctype>

namespace camera {
namespace {

// Longer credentials are refused rather than cut (RTSP clients commonly keep them in 128 bytes).
constexpr std::size_t kMaxUserInfo = 127;

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Only `s` is lowered, so `prefix` must already be lowercase or it never matches.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

// Each escaped byte takes three characters, which is what the reserve allows for. For example, a
// space (0x20) becomes "%20", and "a:b" becomes "a%3Ab".
std::string percentEncode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

UrlError buildRtspUrl(std::string_view uri, std::string_view user, std::string_view password, RtspUrl& out) {
    std::string_view scheme;
    if (startsWithNoCase(uri, "rtsp://"))
        scheme = "rtsp://";
    else if (startsWithNoCase(uri, "rtsps://"))
        scheme = "rtsps://";
    else
        return UrlError::Scheme;
    // Spaces, control bytes and DEL are refused anywhere in the URL; bytes above 0x7f pass.
    for (unsigned char c : uri)
        if (c <= 0x20 || c == 0x7f) return UrlError::Characters;

    std::string_view rest = uri.substr(scheme.size());
    std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    std::string_view hostPort = authority;
    std::string_view userInfo;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        userInfo = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
    }
    if (hostPort.empty() || hostPort[0] == ':') return UrlError::NoHost;

    std::string credentials;
    // A given user replaces the URL's own userinfo. With no user, the password is not put in the
    // URL but is still masked below.
    if (!user.empty()) {
        credentials = percentEncode(user) + ":" + percentEncode(password);
    } else {
        credentials = std::string(userInfo);
    }
    // The limit is checked after encoding, so 50 reserved characters (150 bytes) are refused.
    if (credentials.size() > kMaxUserInfo) return UrlError::CredentialsTooLong;

    out.tls = scheme == "rtsps://";
    out.url = std::string(scheme);
    out.redacted = std::string(scheme);
    if (!credentials.empty()) {
        out.url += credentials + "@";
        out.redacted += "***@";
    }
    out.url += std::string(hostPort) + std::string(tail);
    out.redacted += std::string(hostPort) + std::string(tail);
    // Some cameras take the password in the path or query as well; it stays out of log lines there too.
    out.redacted = maskSecret(out.redacted, password);
    return UrlError::None;
}

std::string maskSecret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (const std::string& form : {std::string(secret), percentEncode(secret)})
        for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 3))
            text.replace(at, form.size(), "***");
    return text;
}

std::string redactUrlCredentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t sep = text.find("://", pos);
        if (sep == std::string_view::npos) break;
        std::size_t start = sep + 3;
        out.append(text.substr(pos, start - pos));
        // The authority ends at the path, or where the address ends in running text.
        std::size_t end = start;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
               !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' && text[end] != '\'')
            ++end;
        std::string_view authority = text.substr(start, end - start);
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            out += "***";
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        pos = end;
    }
    // Copies the text after the last "://" address, or the whole text when there was none.
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
}

}  // namespace camera

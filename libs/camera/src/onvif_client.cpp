/*
 * Talks SOAP to an ONVIF camera over HTTP with libcurl, and reads the replies with tinyxml2,
 * matching elements by local name. `login` runs three requests in order. It asks for the camera's
 * clock without authentication and keeps the offset from local time. It then asks for the media
 * service address, and then for the profile tokens. Any failure clears all state through `reset`.
 * Authenticated requests carry a WS-Security UsernameToken whose digest uses that clock offset.
 * `getStreamUri` then asks the media service for the RTSP address of one stored profile.
 */
#include "onvif_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <tinyxml2.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <string_view>

#include "camera/rtsp_url.h"
#include "platform/log.h"

namespace camera {
namespace {

// Reply cap of 1 MiB: once it is passed, `collect` returns 0, curl aborts the transfer with a
// write error, and `call` returns -2.
constexpr std::size_t kMaxReply = 1 << 20;

// Declared on the Envelope so that the body fragments passed to `call` can use the s, tds, trt and
// tt prefixes without declaring them.
const char* kNamespaces =
    " xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\"";

// Replaces the five XML special characters so that a user name or profile token cannot break the
// markup; all other bytes, non-ASCII too, pass unchanged, so "a<b" becomes "a&lt;b".
std::string xmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Drops everything up to the first colon, so "tt:Uri" gives "Uri"; a null name gives an empty
// view.
std::string_view localName(const char* name) {
    std::string_view n(name ? name : "");
    std::size_t colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Looks at direct children only and returns the first match; a null `e` gives null, so lookups can
// be chained through missing elements.
const tinyxml2::XMLElement* child(const tinyxml2::XMLElement* e, std::string_view local) {
    for (const auto* c = e ? e->FirstChildElement() : nullptr; c; c = c->NextSiblingElement())
        if (localName(c->Name()) == local) return c;
    return nullptr;
}

// Depth-first search by local name: replies put namespace prefixes of their own choosing.
const tinyxml2::XMLElement* find(const tinyxml2::XMLElement* e, std::string_view local) {
    // Each child is tested before its own subtree, so the result is the first match in document
    // order.
    for (const auto* c = e ? e->FirstChildElement() : nullptr; c; c = c->NextSiblingElement()) {
        if (localName(c->Name()) == local) return c;
        if (const auto* hit = find(c, local)) return hit;
    }
    return nullptr;
}

// Takes the element's leading text and trims spaces, tabs, CR and LF at both ends; a null element
// or whitespace-only text gives an empty string.
std::string text(const tinyxml2::XMLElement* e) {
    const char* t = e ? e->GetText() : nullptr;
    std::string s = t ? t : "";
    std::size_t b = s.find_first_not_of(" \t\r\n");
    std::size_t end = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, end - b + 1);
}

// -1 for a missing or empty element; `atoi` gives 0 for text that does not start with a number.
int intOf(const tinyxml2::XMLElement* e) {
    std::string t = text(e);
    return t.empty() ? -1 : std::atoi(t.c_str());
}

// Host names and addresses only: the value becomes part of a URL.
bool validHost(const std::string& ip) {
    // Allows letters, digits, '.', '-' and ':' (IPv6), so '/', '@', '?' or brackets cannot change
    // the path or user part of the URL built from it.
    if (ip.empty() || ip.size() > 253) return false;
    for (unsigned char c : ip)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':') return false;
    return true;
}

// UTC in the xsd:dateTime form with a trailing Z, as wsu:Created expects.
std::string utcText(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// curl write callback: the chunk is size * n bytes, and returning anything other than that count
// aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    auto* out = static_cast<std::string*>(user);
    std::size_t bytes = size * n;
    if (out->size() + bytes > kMaxReply) return 0;  // aborts the transfer
    out->append(data, bytes);
    return bytes;
}

// The static's initialiser runs once per process and is thread-safe; its result is not checked
// further.
void initCurlOnce() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)ok;
}

// Builds "code (reason)" for log lines. The code comes from Subcode/Value when present, otherwise
// from the first Value under the Fault (the Code's). An empty string means there is no Fault.
std::string faultText(const tinyxml2::XMLDocument& doc) {
    const auto* fault = find(doc.RootElement(), "Fault");
    if (!fault) return "";
    std::string reason = text(find(fault, "Text"));
    const auto* sub = find(fault, "Subcode");
    std::string code = sub ? text(find(sub, "Value")) : text(find(fault, "Value"));
    return code + (reason.empty() ? "" : " (" + reason + ")");
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
    // Sized for 4 output characters per 3 input bytes, rounded up, plus the NUL that
    // EVP_EncodeBlock writes. A 16-byte nonce gets 25 bytes and the result is cut to the 24
    // returned.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Base64(SHA-1(raw nonce bytes + created text + password)); the nonce goes in raw, not
// Base64-encoded. The 20-byte hash gives 28 characters.
std::string passwordDigest(const std::string& nonce, const std::string& created,
                           const std::string& password) {
    std::string input = nonce + created + password;
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), sha);
    return base64Encode(std::string(reinterpret_cast<const char*>(sha), sizeof sha));
}

// Clears everything `login` sets, so a failed login keeps neither credentials nor addresses.
void OnvifClient::reset() {
    deviceUrl_.clear();
    mediaUrl_.clear();
    user_.clear();
    password_.clear();
    profiles_.clear();
    clockOffset_ = 0;
}

// The Security header is added only when `authenticate` is set and a user is known. An empty
// return means RAND_bytes failed, and `call` turns that into -1.
std::string OnvifClient::envelope(const std::string& body, bool authenticate) const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope";
    xml += kNamespaces;
    xml += "><s:Header>";
    if (authenticate && !user_.empty()) {
        std::string nonce(16, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
            return "";
        // Local time shifted by the camera's offset: if the camera runs 90 s ahead, clockOffset_
        // is 90 and Created is now + 90 s.
        std::string created = utcText(std::time(nullptr) + clockOffset_);
        xml +=
            "<wsse:Security s:mustUnderstand=\"1\""
            " xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-wssecurity-secext-1.0.xsd\""
            " xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
            "<wsse:UsernameToken><wsse:Username>" +
            xmlEscape(user_) +
            "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
            passwordDigest(nonce, created, password_) +
            "</wsse:Password><wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
            base64Encode(nonce) + "</wsse:Nonce><wsu:Created>" + created +
            "</wsu:Created></wsse:UsernameToken></wsse:Security>";
    }
    xml += "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
    return xml;
}

// Returns 0 on HTTP 200, -1 when the request or handle cannot be built, -2 on a transport failure
// (the reply cap included) and -3 on any other HTTP status. `reply` holds the body received in the
// last two cases too.
int OnvifClient::call(const std::string& url, const std::string& action, const std::string& body,
                      bool authenticate, std::string& reply) {
    initCurlOnce();
    std::string request = envelope(body, authenticate);
    if (request.empty()) return -1;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return -1;
    std::string contentType = "Content-Type: application/soap+xml; charset=utf-8; action=\"" + action + "\"";
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
        curl_slist_append(nullptr, contentType.c_str()), curl_slist_free_all);
    reply.clear();
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only http and https, no redirects and no proxy. NOSIGNAL keeps curl's timeouts from using
    // signals in a threaded process. `timeout_` bounds both the connect and the whole request.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // curl does not copy POSTFIELDS; `request` is a local that lives until after
    // curl_easy_perform.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        ZV_LOG_ERROR("ONVIF %s to %s failed: %s", action.c_str(), redactUrlCredentials(url).c_str(),
                     curl_easy_strerror(rc));
        return -2;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A non-200 answer may still carry a SOAP Fault, whose code and reason go into the log line.
    if (status != 200) {
        tinyxml2::XMLDocument doc;
        doc.Parse(reply.data(), reply.size());
        ZV_LOG_ERROR("ONVIF %s to %s answered HTTP %ld %s", action.c_str(), redactUrlCredentials(url).c_str(),
                     status, faultText(doc).c_str());
        return -3;
    }
    return 0;
}

// Returns -1 for a bad address or port, -2 when GetCapabilities fails, -3 when there is no http(s)
// media address, -4 when GetProfiles fails and -5 when there are no profiles.
int OnvifClient::login(const std::string& ip, int port, const std::string& user,
                       const std::string& password) {
    reset();
    if (!validHost(ip) || port < 0 || port > 65535) {
        ZV_LOG_ERROR("ONVIF login refused: camera address \"%s\" port %d", ip.c_str(), port);
        return -1;
    }
    // IPv6 literals need brackets in a URL: "fe80::1" becomes "[fe80::1]".
    std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    std::string deviceUrl =
        "http://" + host + ":" + std::to_string(port == 0 ? 80 : port) + "/onvif/device_service";
    user_ = user;
    password_ = password;

    // The digest carries a creation time the camera checks against its own clock.
    std::string reply;
    // A failure here does not stop the login; clockOffset_ stays 0 from `reset`.
    if (call(deviceUrl, "http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime",
             "<tds:GetSystemDateAndTime/>", false, reply) == 0) {
        tinyxml2::XMLDocument doc;
        doc.Parse(reply.data(), reply.size());
        const auto* utc = find(doc.RootElement(), "UTCDateTime");
        const auto* date = child(utc, "Date");
        const auto* time = child(utc, "Time");
        if (date && time) {
            std::tm tm{};
            tm.tm_year = intOf(child(date, "Year")) - 1900;
            tm.tm_mon = intOf(child(date, "Month")) - 1;
            tm.tm_mday = intOf(child(date, "Day"));
            tm.tm_hour = intOf(child(time, "Hour"));
            tm.tm_min = intOf(child(time, "Minute"));
            tm.tm_sec = intOf(child(time, "Second"));
            // timegm reads the fields as UTC. A missing field becomes -1 and timegm normalises it,
            // so only a positive result is trusted.
            std::time_t device = timegm(&tm);
            if (device > 0) clockOffset_ = static_cast<std::int64_t>(device) - std::time(nullptr);
        }
    }

    if (call(deviceUrl, "http://www.onvif.org/ver10/device/wsdl/GetCapabilities",
             "<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>", true,
             reply) != 0) {
        reset();
        return -2;
    }
    tinyxml2::XMLDocument caps;
    caps.Parse(reply.data(), reply.size());
    std::string media = text(child(find(caps.RootElement(), "Media"), "XAddr"));
    if (media.rfind("http://", 0) != 0 && media.rfind("https://", 0) != 0) {
        ZV_LOG_ERROR("ONVIF camera %s names no usable media service", ip.c_str());
        reset();
        return -3;
    }

    if (call(media, "http://www.onvif.org/ver10/media/wsdl/GetProfiles", "<trt:GetProfiles/>", true, reply) !=
        0) {
        reset();
        return -4;
    }
    tinyxml2::XMLDocument profiles;
    profiles.Parse(reply.data(), reply.size());
    const auto* resp = find(profiles.RootElement(), "GetProfilesResponse");
    // Only direct children of GetProfilesResponse named Profiles with a non-empty token count,
    // kept in reply order, so index 0 is the first profile the camera lists.
    for (const auto* p = resp ? resp->FirstChildElement() : nullptr; p; p = p->NextSiblingElement()) {
        const char* token = p->Attribute("token");
        if (localName(p->Name()) == "Profiles" && token && *token) profiles_.emplace_back(token);
    }
    if (profiles_.empty()) {
        ZV_LOG_ERROR("ONVIF camera %s has no media profile", ip.c_str());
        reset();
        return -5;
    }
    // The addresses are stored only after all three requests have succeeded.
    deviceUrl_ = deviceUrl;
    mediaUrl_ = media;
    ZV_LOG_INFO("ONVIF login to camera %s:%d as \"%s\": %zu profiles", ip.c_str(), port, user.c_str(),
                profiles_.size());
    return 0;
}

// Returns -1 before a login, -2 for an index past the stored profiles, -3 when the request fails
// and -4 when the answer holds no Uri.
int OnvifClient::getStreamUri(std::size_t profileIndex, std::string& uri) {
    if (!loggedIn()) return -1;
    if (profileIndex >= profiles_.size()) {
        ZV_LOG_ERROR("ONVIF camera has %zu profiles; profile %zu asked for", profiles_.size(), profileIndex);
        return -2;
    }
    std::string body =
        "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
        "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
        xmlEscape(profiles_[profileIndex]) + "</trt:ProfileToken></trt:GetStreamUri>";
    std::string reply;
    if (call(mediaUrl_, "http://www.onvif.org/ver10/media/wsdl/GetStreamUri", body, true, reply) != 0)
        return -3;
    tinyxml2::XMLDocument doc;
    doc.Parse(reply.data(), reply.size());
    uri = text(child(find(doc.RootElement(), "MediaUri"), "Uri"));
    if (uri.empty()) {
        ZV_LOG_ERROR("ONVIF GetStreamUri answer holds no address");
        return -4;
    }
    return 0;
}

}  // namespace camera

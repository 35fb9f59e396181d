/*
 * Builds OSS V1 request signatures: x-oss- headers become a sorted canonical block, which is
 * appended to the verb, Content-MD5, Content-Type and date lines to form the string to sign. That
 * text is HMAC-SHA1'd with the secret and Base64-encoded into an "OSS keyId:signature" value.
 * Alongside this are MD5 digesting through an OpenSSL context owned by Md5, hex encoding, and
 * conversion between time_t and GMT HTTP date strings.
 */
#include "osssdk/signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace osssdk {
namespace {

// ASCII-only lowering, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Strips only spaces and tabs; CR and LF are kept.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string canonicalOssHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::pair<std::string, std::string>> oss;
    for (const auto& [name, value] : headers) {
        std::string n = lower(trim(name));
        // rfind at position 0 is a prefix test, run after lowering, so "X-OSS-Meta" qualifies.
        if (n.rfind("x-oss-", 0) == 0) oss.emplace_back(n, std::string(trim(value)));
    }
    // Stable sort keeps repeated names in input order, each on its own line; e.g. x-oss-b:1 then
    // x-oss-a:2 yields "x-oss-a:2\nx-oss-b:1\n".
    std::stable_sort(oss.begin(), oss.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [n, v] : oss) out += n + ":" + v + "\n";
    return out;
}

std::string stringToSign(const SignInput& in) {
    // Empty MD5 or type still leave blank lines, and the resource follows the last header's
    // newline directly.
    return in.verb + "\n" + in.contentMd5 + "\n" + in.contentType + "\n" + in.date + "\n" +
           canonicalOssHeaders(in.headers) + in.resource;
}

std::string signV1(std::string_view secret, const SignInput& in) {
    std::string text = stringToSign(in);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
    // SHA-1 gives len 20, which encodes to 28 characters.
    return base64(mac, len);
}

std::string authorizationV1(std::string_view keyId, std::string_view secret, const SignInput& in) {
    return "OSS " + std::string(keyId) + ":" + signV1(secret, in);
}

std::string base64(const unsigned char* data, std::size_t size) {
    // Four characters per padded 3-byte group plus one for the NUL that EVP_EncodeBlock writes;
    // size 20 gives 29.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    // Drops the terminator; a negative result yields an empty string.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 is not available");
}

Md5::~Md5() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Md5::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

// Returns the raw 16 digest bytes, not hex.
std::string Md5::finish() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d, &n);
    return std::string(reinterpret_cast<const char*>(d), n);
}

std::string md5Bytes(std::string_view data) {
    Md5 m;
    m.update(data.data(), data.size());
    return m.finish();
}

std::string toHex(std::string_view bytes) {
    // Uppercase hex, two characters per byte, e.g. 0x3F becomes "3F".
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string httpDate(std::time_t t) {
    std::tm tm{};
    // gmtime_r breaks the time down in UTC, matching the fixed GMT suffix.
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

bool parseHttpDate(std::string_view text, std::time_t& out) {
    char day[4] = {}, mon[4] = {}, zone[4] = {};
    int mday = 0, year = 0, h = 0, m = 0, s = 0;
    std::string t(trim(text));
    // All eight fields must match; %3s caps each word at three characters so the 4-byte buffers
    // keep their terminator.
    if (std::sscanf(t.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", day, &mday, mon, &year, &h, &m, &s, zone) != 8)
        return false;
    if (std::strcmp(zone, "GMT") != 0) return false;
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(mon, kMonths[i]) == 0) month = i;
    // Seconds up to 60 admit a leap second.
    if (month < 0 || mday < 1 || mday > 31 || h > 23 || m > 59 || s > 60 || year < 1970) return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = mday;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, the inverse of httpDate.
    out = timegm(&tm);
    return true;
}

}  // namespace osssdk

#pragma once
// Version-1 header signing of the object store's REST API:
//   Authorization: OSS <key id>:base64(hmac-sha1(secret, VERB \n Content-MD5 \n Content-Type \n Date \n
//                  CanonicalizedOSSHeaders CanonicalizedResource))
// and the digests and dates that go into a request.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace osssdk {

struct SignInput {
    std::string verb;
    std::string contentMd5;
    std::string contentType;
    std::string date;
    // Every request header; those whose name begins with "x-oss-" (any case) are signed.
    std::vector<std::pair<std::string, std::string>> headers;
    // "/<bucket>/<object key>" with the key not encoded, plus signed sub-resources ("?acl").
    std::string resource;
};

// x-oss- headers with lower-case names, sorted, "name:value\n" each (values trimmed).
std::string canonicalOssHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
std::string stringToSign(const SignInput& in);
// The base64 signature.
std::string signV1(std::string_view secret, const SignInput& in);
// "OSS <keyId>:<signature>".
std::string authorizationV1(std::string_view keyId, std::string_view secret, const SignInput& in);

std::string base64(const unsigned char* data, std::size_t size);

// Incremental MD5 of a request body.
class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void update(const void* data, std::size_t size);
    // The 16 digest bytes; the object cannot be updated afterwards.
    std::string finish();

  private:
    void* ctx_;
};

std::string md5Bytes(std::string_view data);
std::string toHex(std::string_view bytes);  // upper case, as the store writes ETags

// RFC 1123 date in GMT ("Thu, 17 Nov 2005 18:49:58 GMT"), independent of the locale.
std::string httpDate(std::time_t t);
// Parses that form; false when it is not one.
bool parseHttpDate(std::string_view text, std::time_t& out);

}  // namespace osssdk

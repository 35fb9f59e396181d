/*
 * Tests the object-store SDK's version-1 header signing and the client's name checks. The
 * documented example runs first through stringToSign, which joins the verb, MD5, content type,
 * date, canonical x-oss headers and resource with newlines. It then runs through authorizationV1,
 * which turns that string and the secret into the Authorization value. Other tests check the
 * pieces on their own: header canonicalisation, the MD5, hex and base64 helpers, and HTTP date
 * formatting and strict parsing. The last test checks bucket names, object keys and endpoints, the
 * endpoint only through OssClient::valid.
 */
#include "osssdk/signer.h"

#include <gtest/gtest.h>

#include "osssdk/oss_client.h"

namespace {

// The worked example of the store's documentation for version-1 header signatures.
TEST(Signer, DocumentedExampleGivesTheDocumentedAuthorization) {
    osssdk::SignInput in;
    in.verb = "PUT";
    in.contentMd5 = "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=";
    in.contentType = "text/html";
    in.date = "Thu, 17 Nov 2005 18:49:58 GMT";
    // Host has no x-oss- prefix, so it stays out of the string to sign. The two x-oss headers come
    // out lower-cased and sorted, magic before meta, whatever their order here.
    in.headers = {{"Host", "oss-example.oss-cn-hangzhou.aliyuncs.com"},
                  {"X-OSS-Meta-Author", "foo@bar.com"},
                  {"X-OSS-Magic", "abracadabra"}};
    in.resource = "/oss-example/nelson";
    EXPECT_EQ(osssdk::stringToSign(in),
              "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
              "x-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/nelson");
    // The value is "OSS ", the access key id, a colon, then the signature computed with the secret
    // over the string checked above.
    EXPECT_EQ(osssdk::authorizationV1("44CF9590006BF252F707", "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", in),
              "OSS 44CF9590006BF252F707:26NBxoKdsyly4EDv6inkoDft/yA=");
}

TEST(Signer, CanonicalHeadersAreLowerCaseSortedAndTrimmed) {
    // " 2 " is trimmed to "2". Content-Type lacks the x-oss- prefix and is dropped. Sorting is by
    // the lower-cased name, so x-oss-a comes before x-oss-b although it is given second.
    EXPECT_EQ(osssdk::canonicalOssHeaders({{"X-Oss-B", " 2 "}, {"x-oss-a", "1"}, {"Content-Type", "x"}}),
              "x-oss-a:1\nx-oss-b:2\n");
    // With no x-oss header the result is empty, not a lone newline.
    EXPECT_EQ(osssdk::canonicalOssHeaders({{"Date", "d"}}), "");
}

TEST(Signer, DigestsAndDates) {
    // md5Bytes gives the 16 raw digest bytes in a string. toHex prints them as upper-case hex, and
    // base64 turns them into 24 characters with padding.
    std::string md5 = osssdk::md5Bytes("0123456789");
    EXPECT_EQ(osssdk::toHex(md5), "781E5E245D69B566979B86E28D23F2C7");
    EXPECT_EQ(osssdk::base64(reinterpret_cast<const unsigned char*>(md5.data()), md5.size()),
              "eB5eJF1ptWaXm4bijSPyxw==");
    // This epoch second formats to the example's Date header, and parsing that header gives the
    // same second back.
    EXPECT_EQ(osssdk::httpDate(1132253398), "Thu, 17 Nov 2005 18:49:58 GMT");
    std::time_t t = 0;
    ASSERT_TRUE(osssdk::parseHttpDate("Thu, 17 Nov 2005 18:49:58 GMT", t));
    EXPECT_EQ(t, 1132253398);
    // Refused: an empty string, a date with no weekday or time, an unknown month name, and any
    // zone other than GMT.
    for (const char* bad :
         {"", "17 Nov 2005", "Thu, 17 Foo 2005 18:49:58 GMT", "Thu, 17 Nov 2005 18:49:58 CET"})
        EXPECT_FALSE(osssdk::parseHttpDate(bad, t)) << bad;
}

TEST(ClientNames, BucketsKeysAndEndpoints) {
    struct {
        const char* name;
        bool ok;
    } buckets[] = {{"zv-clips", true}, {"abc", true},  {"ab", false},  {"-abc", false},
                   {"abc-", false},    {"Abc", false}, {"a/b", false}, {"a.b.c", false}};
    // By these cases a bucket name needs at least three characters of lower-case letters, digits
    // and hyphens. It may not begin or end with a hyphen, and slashes and dots are refused.
    for (const auto& b : buckets) EXPECT_EQ(osssdk::isValidBucketName(b.name), b.ok) << b.name;

    EXPECT_TRUE(osssdk::isValidObjectKey("2021/a.mp4"));
    // Keys may not begin with a slash, be empty or contain a newline.
    EXPECT_FALSE(osssdk::isValidObjectKey("/a.mp4"));
    EXPECT_FALSE(osssdk::isValidObjectKey(""));
    EXPECT_FALSE(osssdk::isValidObjectKey("a\nb.mp4"));
    // Space becomes %20, plus becomes %2B and percent becomes %25. The slash separators are kept
    // as they are.
    EXPECT_EQ(osssdk::encodeObjectKey("2021/a b+c%.mp4"), "2021/a%20b%2Bc%25.mp4");

    struct {
        const char* endpoint;
        bool valid;
    } endpoints[] = {{"oss-cn-hangzhou.aliyuncs.com", true},
                     {"https://oss-cn-hangzhou.aliyuncs.com/", true},
                     {"http://127.0.0.1:9000", true},
                     {"http://[::1]:9000", true},
                     {"http://127.0.0.1:0", false},
                     {"http://127.0.0.1:99999", false},
                     {"http://user@host", false},
                     {"host/path", false},
                     {"", false}};
    // A bare host is accepted, as is one with a scheme and trailing slash, and IPv4 or bracketed
    // IPv6 hosts with a port. Port 0 or 99999, user info, a path or an empty string makes the
    // client invalid.
    for (const auto& e : endpoints)
        EXPECT_EQ(osssdk::OssClient(e.endpoint, "id", "secret").valid(), e.valid) << e.endpoint;
}

}  // namespace

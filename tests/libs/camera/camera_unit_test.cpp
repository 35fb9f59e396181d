#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/h264_au.h"
#include "camera/rtsp_url.h"
#include "onvif_client.h"

namespace {

using camera::UrlError;

TEST(RtspUrl, SchemesAndCredentials) {
    struct Case {
        const char* uri;
        const char* user;
        const char* password;
        UrlError error;
        const char* url;
        const char* redacted;
    };
    const Case cases[] = {
        {"rtsp://10.0.0.5:554/main", "", "", UrlError::None, "rtsp://10.0.0.5:554/main",
         "rtsp://10.0.0.5:554/main"},
        {"RTSP://cam/x", "admin", "p@ss:w/rd%1", UrlError::None, "rtsp://admin:p%40ss%3Aw%2Frd%251@cam/x",
         "rtsp://***@cam/x"},
        {"rtsps://cam:322/s", "a b", "", UrlError::None, "rtsps://a%20b:@cam:322/s", "rtsps://***@cam:322/s"},
        // Given credentials replace those in the address; without a user the address keeps its own.
        {"rtsp://old:secret@cam/x", "new", "pw", UrlError::None, "rtsp://new:pw@cam/x", "rtsp://***@cam/x"},
        {"rtsp://old:secret@cam/x", "", "ignored", UrlError::None, "rtsp://old:secret@cam/x",
         "rtsp://***@cam/x"},
        {"rtsp://cam?x=1", "", "", UrlError::None, "rtsp://cam?x=1", "rtsp://cam?x=1"},
        // A password the address carries in its path stays out of the logged form.
        {"rtsp://cam/user=admin&password=h@x9&channel=1", "admin", "h@x9", UrlError::None,
         "rtsp://admin:h%40x9@cam/user=admin&password=h@x9&channel=1",
         "rtsp://***@cam/user=admin&password=***&channel=1"},
        {"rtsp://cam/s?pwd=h%40x9", "admin", "h@x9", UrlError::None, "rtsp://admin:h%40x9@cam/s?pwd=h%40x9",
         "rtsp://***@cam/s?pwd=***"},
        {"file:///etc/passwd", "", "", UrlError::Scheme, "", ""},
        {"http://127.0.0.1/main", "", "", UrlError::Scheme, "", ""},
        {"rtspx://cam/main", "", "", UrlError::Scheme, "", ""},
        {"rtmp://cam/main", "", "", UrlError::Scheme, "", ""},
        {"", "", "", UrlError::Scheme, "", ""},
        {"rtsp://cam/ma in", "", "", UrlError::Characters, "", ""},
        {"rtsp://cam/main\r\nX: y", "", "", UrlError::Characters, "", ""},
        {"rtsp:///main", "", "", UrlError::NoHost, "", ""},
        {"rtsp://user@:554/main", "", "", UrlError::NoHost, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        camera::RtspUrl out;
        ASSERT_EQ(c.error, camera::buildRtspUrl(c.uri, c.user, c.password, out));
        if (c.error != UrlError::None) continue;
        EXPECT_EQ(c.url, out.url);
        EXPECT_EQ(c.redacted, out.redacted);
    }
    camera::RtspUrl out;
    EXPECT_EQ(UrlError::CredentialsTooLong,
              camera::buildRtspUrl("rtsp://cam/", "u", std::string(60, '@'), out));
    EXPECT_EQ(UrlError::None, camera::buildRtspUrl("rtsp://cam/", "u", std::string(100, 'a'), out));
}

TEST(RtspUrl, RedactsCredentialsInText) {
    EXPECT_EQ(
        "open rtsp://***@10.1.1.1:554/a failed; then rtsps://***@h/b",
        camera::redactUrlCredentials("open rtsp://u:p%40x@10.1.1.1:554/a failed; then rtsps://x:y@z@h/b"));
    EXPECT_EQ("'rtsp://***@cam' and http://host/x",
              camera::redactUrlCredentials("'rtsp://u:pw@cam' and http://host/x"));
    EXPECT_EQ("no address here", camera::redactUrlCredentials("no address here"));
    EXPECT_EQ("tail rtsp://***@", camera::redactUrlCredentials("tail rtsp://user:pw@"));
}

std::string nal(int type, int size, int code = 4) {
    std::string s = code == 4 ? std::string("\0\0\0\1", 4) : std::string("\0\0\1", 3);
    s += static_cast<char>(0x60 | type);
    for (int i = 1; i < size; ++i) s += static_cast<char>(0x80 + (i % 64));
    return s;
}

std::vector<int> types(const std::string& au) {
    std::vector<int> t;
    for (const auto& n : camera::splitAnnexB(reinterpret_cast<const std::uint8_t*>(au.data()), au.size())) {
        EXPECT_EQ(4u, n.codeBytes);
        t.push_back(n.type);
    }
    return t;
}

TEST(AccessUnit, SplitsThreeAndFourByteStartCodes) {
    std::string au = nal(7, 10) + nal(8, 4, 3) + nal(5, 50, 3) + nal(5, 20);
    auto nals = camera::splitAnnexB(reinterpret_cast<const std::uint8_t*>(au.data()), au.size());
    ASSERT_EQ(4u, nals.size());
    EXPECT_EQ((std::vector<std::size_t>{4, 3, 3, 4}),
              (std::vector<std::size_t>{nals[0].codeBytes, nals[1].codeBytes, nals[2].codeBytes,
                                        nals[3].codeBytes}));
    EXPECT_EQ((std::vector<std::size_t>{10, 4, 50, 20}),
              (std::vector<std::size_t>{nals[0].size, nals[1].size, nals[2].size, nals[3].size}));
    EXPECT_EQ(5, nals[3].type);
    // Without a leading start code the first bytes are one unit.
    std::string raw = std::string("\x65\x88\x84", 3) + nal(1, 5);
    nals = camera::splitAnnexB(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    ASSERT_EQ(2u, nals.size());
    EXPECT_EQ(0u, nals[0].codeBytes);
    EXPECT_EQ(3u, nals[0].size);
    EXPECT_EQ(5, nals[0].type);
}

TEST(AccessUnit, ParameterSetsGoInFrontOfEveryIdr) {
    camera::AccessUnitFixer fixer;
    std::vector<std::uint8_t> out;
    auto run = [&](const std::string& au) {
        auto r = fixer.process(reinterpret_cast<const std::uint8_t*>(au.data()), au.size(), out);
        return std::make_pair(r, r.rewritten ? std::string(out.begin(), out.end()) : au);
    };

    // An IDR before any SPS/PPS was seen cannot be fixed and is no usable key frame.
    auto [r0, a0] = run(nal(5, 30));
    EXPECT_TRUE(r0.idr);
    EXPECT_FALSE(r0.paramSets);

    // A complete key frame passes untouched and teaches the fixer its parameter sets.
    std::string key = nal(7, 10) + nal(8, 4) + nal(6, 8) + nal(5, 30);
    auto [r1, a1] = run(key);
    EXPECT_TRUE(r1.paramSets);
    EXPECT_FALSE(r1.rewritten);

    // P frames pass untouched.
    auto [r2, a2] = run(nal(1, 40));
    EXPECT_FALSE(r2.idr);
    EXPECT_FALSE(r2.rewritten);

    // A later IDR without them gets them in front (after an access unit delimiter).
    auto [r3, a3] = run(nal(9, 2) + nal(5, 30));
    EXPECT_TRUE(r3.rewritten);
    EXPECT_TRUE(r3.paramSets);
    EXPECT_EQ((std::vector<int>{9, 7, 8, 5}), types(a3));
    EXPECT_EQ(nal(9, 2) + nal(7, 10) + nal(8, 4) + nal(5, 30), a3);

    // Three-byte start codes become four-byte ones.
    auto [r4, a4] = run(nal(1, 40, 3) + nal(1, 10, 3));
    EXPECT_TRUE(r4.rewritten);
    EXPECT_EQ(nal(1, 40) + nal(1, 10), a4);
}

TEST(Onvif, PasswordDigestMatchesTheStandardExample) {
    std::string nonce;
    // Nonce "LKqI6G/AikKCQrN0zqZFlg==" of the ONVIF application programmer's guide, decoded.
    const unsigned char raw[] = {0x2c, 0xaa, 0x88, 0xe8, 0x6f, 0xc0, 0x8a, 0x42,
                                 0x82, 0x42, 0xb3, 0x74, 0xce, 0xa6, 0x45, 0x96};
    nonce.assign(reinterpret_cast<const char*>(raw), sizeof raw);
    EXPECT_EQ("LKqI6G/AikKCQrN0zqZFlg==", camera::base64Encode(nonce));
    EXPECT_EQ("tuOSpGlFlIXsozq4HFNeeGeFLEI=",
              camera::passwordDigest(nonce, "2010-09-16T07:50:45Z", "userpassword"));
}

}  // namespace

#include "platform/redact.h"

#include <gtest/gtest.h>

namespace {

// Parsed texts come back compact with every secret hidden, at any depth and in any letter case, and
// with the ICE password of every string; a text that does not parse gives nothing.
TEST(Redact, JsonTable) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {R"({ "cmd" : "x", "cameraPassword" : "p$1" })", R"({"cmd":"x","cameraPassword":"***"})"},
        {R"({"a":[{"b":{"MySecretThing":{"k":[1,2]},"sipClientPWD":7}}]})",
         R"({"a":[{"b":{"MySecretThing":"***","sipClientPWD":"***"}}]})"},
        {R"({"ossServerKey":null,"ossServerSecret":true,"devPwd":-1.5e3,"turnServerPassword":"t"})",
         R"({"ossServerKey":"***","ossServerSecret":"***","devPwd":"***","turnServerPassword":"***"})"},
        {R"({"cuSdp":"v=0\r\na=ice-ufrag:u\r\na=ice-pwd:abc+/123\r\nm=video 9"})",
         R"({"cuSdp":"v=0\r\na=ice-ufrag:u\r\na=ice-pwd:***\r\nm=video 9"})"},
        // Escapes cannot hide a key or a password line; control characters come back escaped.
        {R"({"dev\u0050wd":"h","s":"a=ice\u002dpwd:zz\nok","c":"\u0001"})",
         R"({"devPwd":"***","s":"a=ice-pwd:***\nok","c":"\u0001"})"},
        {R"(["password",{"note":"pwd"}])", R"(["password",{"note":"pwd"}])"},
        {"42", "42"},
        {R"({"cmd":"x","cameraPassword":"head-of)", std::nullopt},
        {R"(tail","x":1})", std::nullopt},
        {R"({"a":1}{"b":2})", std::nullopt},
        {R"({"a":01})", std::nullopt},
        {R"({"a":"raw	tab"})", std::nullopt},
        {std::string(100, '[') + std::string(100, ']'), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::redactJson(c.in), c.out) << c.in;
    EXPECT_EQ(platform::receivedForLog(R"(x","devPwd":"tail-of-secret"})"), "<29 bytes, not JSON>");
}

TEST(Redact, SdpAndPieces) {
    EXPECT_EQ(platform::redactSdp("a=ice-ufrag:u\r\na=ice-pwd:SECRET\r\nm=audio\na=ice-pwd:x"),
              "a=ice-ufrag:u\r\na=ice-pwd:***\r\nm=audio\na=ice-pwd:***");
    // A piece of JSON: the secret member and the escaped SDP line are hidden, the rest stays.
    EXPECT_EQ(platform::redactSecrets(R"({"asuSdp":"a=ice-pwd:Zz9\nm=video","devPwd":"cut)"),
              R"({"asuSdp":"a=ice-pwd:***\nm=video","devPwd":"***")");
    EXPECT_TRUE(platform::isSecretKey("TURNSERVERPASSWORD"));
    EXPECT_FALSE(platform::isSecretKey("turnServerUser"));
}

}  // namespace

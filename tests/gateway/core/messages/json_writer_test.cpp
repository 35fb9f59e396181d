/*
 * Checks JsonWriter, a chained builder that writes compact JSON in the order members are added.
 * Also checked are jsonQuote, its string quoting, and redactSecrets, which masks password-like
 * values in a JSON text meant for the log. Output is compared with exact expected text and also
 * read back with a strict JsonCpp parse, as a peer would read it. Random inputs show that quoting
 * always gives valid JSON without a "$" byte, and that valid UTF-8 comes back unchanged through
 * JsonCpp and through the gateway's own parser.
 */
#include "core/messages/json_writer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <random>
#include <string>
#include <vector>

#include "core/messages/json_object.h"

namespace {

using zvmg::JsonWriter;

// Strict parse of a complete JSON text, as a peer would read it.
bool parseStrict(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder b;
    // JsonCpp's strict mode refuses comments and any text after the root value, so padding or a
    // leftover byte fails the check.
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    return r->parse(text.data(), text.data() + text.size(), &root, &errors);
}

TEST(JsonWriterTest, MembersComeOutInTheOrderAdded) {
    JsonWriter w;
    // The chain covers text, std::string, int, long long, unsigned and bool values, plus null. It
    // also opens a named array whose elements come from value() or nested objects, opens a named
    // empty object, and uses addRaw, whose text appears as given.
    w.beginObject()
        .add("cmd", "queryServerInfo")
        .add("msgId", std::string("42"))
        .add("resultCode", 0)
        .add("big", -5000000000LL)
        .add("on", true)
        .addNull("none")
        .beginArray("data")
        .beginObject()
        .add("z", "1")
        .add("a", 2u)
        .endObject()
        .value("s")
        .value(3)
        .value(false)
        .endArray()
        .beginObject("inner")
        .endObject()
        .addRaw("raw", R"({"x":[]})")
        .endObject();
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(
        w.str(),
        R"({"cmd":"queryServerInfo","msgId":"42","resultCode":0,"big":-5000000000,"on":true,"none":null,)"
        R"("data":[{"z":"1","a":2},"s",3,false],"inner":{},"raw":{"x":[]}})");
    Json::Value root;
    EXPECT_TRUE(parseStrict(w.str(), root));
    // complete() stays false while an object opened by beginObject is not yet closed.
    EXPECT_FALSE(JsonWriter().beginObject().add("a", 1).complete());
}

TEST(JsonWriterTest, EscapesEveryValueAndKey) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
        {"a$b$", R"("a\u0024b\u0024")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        // Not UTF-8: stray continuation, overlong, surrogate, past U+10FFFF, cut sequence, lone lead byte.
        {"a\x80z", R"("a\ufffdz")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xff", R"("\ufffd")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zvmg::jsonQuote(c.in), c.out) << c.in;
        JsonWriter w;
        w.beginObject().add(c.in, c.in).endObject();
        // Keys go through the same quoting as values.
        EXPECT_EQ(w.str(), "{" + c.out + ":" + c.out + "}");
    }
}

// Random bytes always give valid JSON without a "$", and valid UTF-8 reads back unchanged.
TEST(JsonWriterTest, RandomTextAlwaysGivesValidJson) {
    // The fixed seed makes every run use the same 3000 inputs.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> len(0, 40);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::vector<std::string> pieces = {
        "a", "$", "\"", "\\", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x01", "\x7f", "/", " "};
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Even rounds join pieces that are each valid UTF-8, so the whole text is valid UTF-8 too.
        // Odd rounds use raw bytes that may be invalid, so only validity and the absence of "$"
        // are checked there.
        bool utf8 = round % 2 == 0;
        int n = len(rng);
        for (int i = 0; i < n; ++i) {
            if (utf8)
                text += pieces[pick(rng)];
            else
                text += static_cast<char>(byte(rng));
        }
        JsonWriter w;
        w.beginObject().add("v", text).endObject();
        ASSERT_EQ(w.str().find('$'), std::string::npos) << w.str();
        Json::Value root;
        ASSERT_TRUE(parseStrict(w.str(), root)) << w.str();
        if (utf8) {
            ASSERT_EQ(root["v"].asString(), text);
            // And through the gateway's own parser.
            auto msg = zvmg::JsonObjectParser::parse(w.str());
            // The parser does not store an empty string value, so an empty text reads back as
            // missing and is not compared.
            if (!text.empty()) {
                ASSERT_EQ(msg->getHeadString("v"), text);
            }
        }
    }
}

TEST(JsonWriterTest, RedactsSecretValuesForTheLog) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Values of keys such as turnServerPassword, devPwd, ossServerKey or MyPassWord become "***"
    // whatever their type: string, number, null, object or array. Other members and the spacing
    // around the colon stay as they were. A value cut off at the end hides the rest of the text
    // and gets a closing quote. Text that is not JSON passes unchanged.
    const std::vector<Case> cases = {
        {R"({"cmd":"register","turnServerPassword":"s3cr$t","turnServerUser":"u"})",
         R"({"cmd":"register","turnServerPassword":"***","turnServerUser":"u"})"},
        {R"({"data":[{"cameraPassword" : "a\"b,c}", "devPwd":123456,"ossServerKey":null}]})",
         R"({"data":[{"cameraPassword" : "***", "devPwd":"***","ossServerKey":"***"}]})"},
        {R"({"sipClientPwd":"x","ossServerSecret":{"k":"v"},"MyPassWord":["a"],"tail":1})",
         R"({"sipClientPwd":"***","ossServerSecret":"***","MyPassWord":"***","tail":1})"},
        // A key written with escapes is still found.
        {R"({"dev\u0050wd":"hidden"})", R"({"dev\u0050wd":"***"})"},
        // Cut off inside the value: the rest of the text is hidden.
        {R"({"cmd":"x","devPwd":"abc)", R"({"cmd":"x","devPwd":"***")"},
        {R"({"devPwd":)", R"({"devPwd":"***")"},
        // The word as a value, not a key, stays.
        {R"({"note":"password","k":"devPwd"})", R"({"note":"password","k":"devPwd"})"},
        {"not json at all", "not json at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(zvmg::redactSecrets(c.in), c.out) << c.in;
}

}  // namespace

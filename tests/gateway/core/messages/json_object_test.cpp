/*
 * Checks JsonObjectParser and JsonObject, the gateway's message form with four keyed tables: head
 * strings, head ints, body strings and body ints. parse maps a wire JSON text onto these tables.
 * Invalid, non-object or too deeply nested text gives an empty object, and only a null C string
 * gives null. Each table keeps every value set for a key: get reads the newest, del removes the
 * oldest, empty keys and empty string values are not stored, and a copy stands apart from its
 * source. The last test checks that three log helpers leave no password value that a JSON comment
 * hid.
 */
#include "core/messages/json_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/local/local_config.h"
#include "core/mqtt/mqtt_message.h"
#include "platform/redact.h"

namespace {

using zvmg::JsonObject;
using zvmg::JsonObjectParser;

// Expected contents of each table for one input. A key not listed for a table must read as "" or 0
// there.
struct MappingCase {
    const char* name;
    std::string text;
    std::map<std::string, std::string> headStrings;
    std::map<std::string, int> headInts;
    std::map<std::string, std::string> bodyStrings;
    std::map<std::string, int> bodyInts;
    // Keys that must read as missing in every table.
    std::vector<std::string> absent;
};

void expectMapping(const MappingCase& c) {
    SCOPED_TRACE(c.name);
    auto msg = JsonObjectParser::parse(c.text);
    ASSERT_NE(msg, nullptr);
    for (auto& [k, v] : c.headStrings) EXPECT_EQ(msg->getHeadString(k), v) << "head string " << k;
    for (auto& [k, v] : c.headInts) EXPECT_EQ(msg->getHeadInt(k), v) << "head int " << k;
    for (auto& [k, v] : c.bodyStrings) EXPECT_EQ(msg->getBodyString(k), v) << "body string " << k;
    for (auto& [k, v] : c.bodyInts) EXPECT_EQ(msg->getBodyInt(k), v) << "body int " << k;
    // A key mapped to one table must be missing from the others.
    auto missingElsewhere = [&](const std::string& k, int table) {
        if (table != 0 && !c.headStrings.count(k)) {
            EXPECT_EQ(msg->getHeadString(k), "") << k;
        }
        if (table != 1 && !c.headInts.count(k)) {
            EXPECT_EQ(msg->getHeadInt(k), 0) << k;
        }
        if (table != 2 && !c.bodyStrings.count(k)) {
            EXPECT_EQ(msg->getBodyString(k), "") << k;
        }
        if (table != 3 && !c.bodyInts.count(k)) {
            EXPECT_EQ(msg->getBodyInt(k), 0) << k;
        }
    };
    for (auto& [k, v] : c.headStrings) missingElsewhere(k, 0);
    for (auto& [k, v] : c.headInts) missingElsewhere(k, 1);
    for (auto& [k, v] : c.bodyStrings) missingElsewhere(k, 2);
    for (auto& [k, v] : c.bodyInts) missingElsewhere(k, 3);
    for (auto& k : c.absent) missingElsewhere(k, -1);
}

TEST(JsonObjectParserTest, MapsWireJsonOntoTheFourTables) {
    // Root strings go to head strings and root integers within 32 bits to head ints. Members of
    // objects inside root arrays go to the body, with arrays read in byte order of their names
    // ("Zeta", "alpha", then "data") and later duplicates winning. Reals like 5.0 or 5e0 count as
    // integers. In the body, out-of-range integers and other reals stay as text (1.25e-1 as
    // "0.125"), while the root drops them. Booleans become "true" or "false" only in the body.
    // Null, nested objects and non-object array elements are skipped.
    const std::vector<MappingCase> cases = {
        {"request with data",
         R"({"cmd":"startRealPlay","msgId":"m1","data":[{"deviceId":"d1","linkMode":"p2p"}]})",
         {{"cmd", "startRealPlay"}, {"msgId", "m1"}},
         {},
         {{"deviceId", "d1"}, {"linkMode", "p2p"}},
         {},
         {"data"}},
        {"port as number and as text",
         R"({"sourcePort":8995,"port":"8995"})",
         {{"port", "8995"}},
         {{"sourcePort", 8995}},
         {},
         {},
         {}},
        {"integral reals count as integers, 5.5 is ignored at the root",
         R"({"a":5.0,"b":5.5,"c":5e0,"data":[{"x":5.5,"y":5.0,"z":0.1,"w":1.25e-1}]})",
         {},
         {{"a", 5}, {"c", 5}},
         {{"x", "5.5"}, {"z", "0.1"}, {"w", "0.125"}},
         {{"y", 5}},
         {"b"}},
        {"32-bit limits",
         R"({"max":2147483647,"min":-2147483648,"over":2147483648,"under":-2147483649,)"
         R"("data":[{"big":5000000000,"neg":-5000000000,"huge":18446744073709551615,"i":-7}]})",
         {},
         {{"max", 2147483647}, {"min", -2147483647 - 1}},
         {{"big", "5000000000"}, {"neg", "-5000000000"}, {"huge", "18446744073709551615"}},
         {{"i", -7}},
         {"over", "under"}},
        {"duplicates across elements: the later one is read",
         R"({"data":[{"deviceId":"first","n":1},{"deviceId":"second","n":2}]})",
         {},
         {},
         {{"deviceId", "second"}},
         {{"n", 2}},
         {}},
        {"arrays are taken in the byte order of their names",
         R"({"data":[{"k":"fromData"}],"Zeta":[{"k":"fromZeta","z":"upper"}],"alpha":[{"k":"fromAlpha"}]})",
         {},
         {},
         {{"k", "fromData"}, {"z", "upper"}},
         {},
         {}},
        {"booleans and null",
         R"({"t":true,"f":false,"n":null,"data":[{"t":true,"f":false,"n":null}]})",
         {},
         {},
         {{"t", "true"}, {"f", "false"}},
         {},
         {"n"}},
        {"skipped elements and members keep the rest",
         R"({"cmd":"c","obj":{"inner":"x"},"data":["str",["nested"],7,null,)"
         R"({"o":{"p":1},"a":[1],"keep":"yes","inner":"no"}]})",
         {{"cmd", "c"}},
         {},
         {{"keep", "yes"}, {"inner", "no"}},
         {},
         {"obj", "o", "a", "p", "str", "nested"}},
        {"comments and trailing content",
         "// head\n{\"cmd\":/* c */\"a\"} trailing garbage {",
         {{"cmd", "a"}},
         {},
         {},
         {},
         {}},
        {"escapes decode to UTF-8",
         R"({"name":"caf\u00e9 \"q\" \\ \/","data":[{"s":"tab\there"}]})",
         {{"name", "caf\xc3\xa9 \"q\" \\ /"}},
         {},
         {{"s", "tab\there"}},
         {},
         {}},
        {"empty string values are not stored",
         R"({"cmd":"","data":[{"v":""}]})",
         {},
         {},
         {},
         {},
         {"cmd", "v"}},
        {"root is an array", R"([{"cmd":"x"}])", {}, {}, {}, {}, {"cmd"}},
        {"root is a string", R"("cmd")", {}, {}, {}, {}, {"cmd"}},
        {"not JSON", R"({"cmd":"x",)", {}, {}, {}, {}, {"cmd"}},
        {"plain words", "hello world", {}, {}, {}, {}, {"hello"}},
        {"empty text", "", {}, {}, {}, {}, {"cmd"}},
    };
    // The later cases add more rules. Comments are skipped and text after the first complete value
    // is ignored. A root that is not an object, a cut-off text, plain words or empty text still
    // gives a non-null object with nothing in it.
    for (const auto& c : cases) expectMapping(c);
}

TEST(JsonObjectParserTest, NullTextGivesNullAndToStringIsEmpty) {
    // A null C string is the one input seen to give null rather than an empty object.
    EXPECT_EQ(JsonObjectParser::parse(static_cast<const char*>(nullptr)), nullptr);
    auto msg = JsonObjectParser::parse(R"({"cmd":"x"})");
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->getHeadString("cmd"), "x");
    // toString returns an empty text even though this object holds "cmd".
    EXPECT_EQ(JsonObjectParser::toString(*msg), "");
}

TEST(JsonObjectParserTest, DeepNestingGivesAnEmptyObject) {
    for (const std::string& prefix : {std::string(), std::string(R"({"cmd":"x","data":)")}) {
        // 100000 opening brackets, alone or after valid members. The result is still non-null, but
        // even "cmd", read before the depth was reached, is gone.
        std::string text = prefix + std::string(100000, '[');
        auto msg = JsonObjectParser::parse(text);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->getHeadString("cmd"), "");
        // Closed nesting too: the text is JSON, but deeper than the reader takes.
        std::string closed =
            R"({"cmd":"x","deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
        auto msg2 = JsonObjectParser::parse(closed);
        ASSERT_NE(msg2, nullptr);
        EXPECT_EQ(msg2->getHeadString("cmd"), "");
    }
}

TEST(JsonObjectParserTest, TextWithEmbeddedZeroIsTakenByLength) {
    std::string text = std::string(R"({"cmd":"a\u0000b"})");
    auto msg = JsonObjectParser::parse(std::string_view(text));
    EXPECT_EQ(msg->getHeadString("cmd"), std::string("a\0b", 3));
    // Through the C-string form the text ends at the first zero byte.
    std::string withZero = std::string(R"({"cmd":"a"})") + '\0' + "junk";
    // The C-string form stops at the first zero byte, so "junk" is never read.
    EXPECT_EQ(JsonObjectParser::parse(withZero.c_str())->getHeadString("cmd"), "a");
}

TEST(JsonObjectTest, SetAddsGetReadsNewestDelRemovesOldest) {
    JsonObject m;
    // Trace: two sets leave "first" then "second" in the table, and get returns the newest. The
    // first del removes "first", the second empties the key, and the third finds nothing.
    m.setHeadString("cmd", "first");
    m.setHeadString("cmd", "second");
    EXPECT_EQ(m.getHeadString("cmd"), "second");
    m.delHeadString("cmd");  // the oldest goes
    EXPECT_EQ(m.getHeadString("cmd"), "second");
    m.delHeadString("cmd");
    EXPECT_EQ(m.getHeadString("cmd"), "");
    m.delHeadString("cmd");  // nothing left: no effect
    m.delHeadString("");

    m.setHeadInt("n", 1);
    m.setHeadInt("n", 2);
    EXPECT_EQ(m.getHeadInt("n"), 2);
    // Head ints and body ints are separate tables, so setting body "n" leaves head "n" at 2.
    m.setBodyInt("n", -3);
    EXPECT_EQ(m.getBodyInt("n"), -3);
    EXPECT_EQ(m.getHeadInt("n"), 2);

    // Keys compare byte-wise and case-sensitively; the tables are separate.
    m.setBodyString("Key", "upper");
    EXPECT_EQ(m.getBodyString("key"), "");
    EXPECT_EQ(m.getHeadString("Key"), "");
    EXPECT_EQ(m.getBodyString("Key"), "upper");
}

TEST(JsonObjectTest, EmptyKeysAndEmptyStringValuesAreNotStored) {
    JsonObject m;
    // Each of these sets has an empty key or an empty string value, so none of them stores
    // anything.
    m.setHeadString("cmd", "");
    m.setHeadString("", "value");
    m.setBodyString("v", "");
    m.setBodyString("", "value");
    m.setHeadInt("", 5);
    m.setBodyInt("", 5);
    EXPECT_EQ(m.getHeadString("cmd"), "");
    EXPECT_EQ(m.getHeadString(""), "");
    EXPECT_EQ(m.getBodyString("v"), "");
    EXPECT_EQ(m.getBodyString(""), "");
    EXPECT_EQ(m.getHeadInt(""), 0);
    EXPECT_EQ(m.getBodyInt(""), 0);
    // An empty value does not hide an older one.
    m.setHeadString("cmd", "kept");
    m.setHeadString("cmd", "");
    EXPECT_EQ(m.getHeadString("cmd"), "kept");
}

TEST(JsonObjectTest, CopyIsIndependentOfItsSource) {
    auto source = JsonObjectParser::parse(
        R"({"cmd":"startRealPlay","msgId":"7","sourcePort":8995,"data":[{"sessionId":"s1","n":3}]})");
    // The copy takes its own entries. Changes on either side afterwards stay on that side, and the
    // copy outlives the source.
    JsonObject copy(*source);
    copy.delHeadString("cmd");
    copy.setHeadString("cmd", "stopRealPlay");
    copy.setHeadString("Timeout", "1");
    copy.setBodyInt("n", 4);
    EXPECT_EQ(copy.getHeadString("cmd"), "stopRealPlay");
    EXPECT_EQ(source->getHeadString("cmd"), "startRealPlay");
    EXPECT_EQ(source->getHeadString("Timeout"), "");
    EXPECT_EQ(source->getBodyInt("n"), 3);

    source->setBodyString("sessionId", "changed");
    source.reset();  // the copy owns its own texts
    EXPECT_EQ(copy.getHeadString("msgId"), "7");
    EXPECT_EQ(copy.getHeadInt("sourcePort"), 8995);
    EXPECT_EQ(copy.getBodyString("sessionId"), "s1");
    EXPECT_EQ(copy.getBodyInt("n"), 4);
    copy.delHeadString("cmd");
    EXPECT_EQ(copy.getHeadString("cmd"), "");  // the copied entry kept its order: it went first
}

// One message read and written from several threads at once (run under TSan).
TEST(JsonObjectTest, ConcurrentSetGetDelAndCopy) {
    // Six threads each use their own key "k<t>" in all four tables, while "cmd" is only read.
    // Because only one thread writes a key, each thread must read back its own newest values. Each
    // round's head string is deleted again, while the other tables keep every value, so a key's
    // body int reads 2000, the last one set. Every hundredth round a copy is taken while other
    // threads are writing.
    JsonObject m;
    m.setHeadString("cmd", "base");
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = "k" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                const std::string value = std::to_string(i + 1);
                m.setHeadString(key, value);
                m.setHeadInt(key, i + 1);
                m.setBodyString(key, value);
                m.setBodyInt(key, i + 1);
                if (m.getHeadString(key) != value || m.getHeadInt(key) != i + 1 ||
                    m.getBodyString(key) != value || m.getBodyInt(key) != i + 1)
                    ++bad;
                m.delHeadString(key);
                if (m.getHeadString("cmd") != "base") ++bad;
                if (i % 100 == 0) {
                    JsonObject copy(m);
                    if (copy.getHeadString("cmd") != "base") ++bad;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        const std::string key = "k" + std::to_string(t);
        EXPECT_EQ(m.getHeadString(key), "");  // every set was deleted again
        EXPECT_EQ(m.getBodyInt(key), kRounds);
    }
}

// The command parser skips comments; what each receiving edge logs (local configuration, cloud
// signalling, the management platform) must still hold no secret a comment hid from a text scanner.
TEST(ReceivedTextLog, CommentsSmuggleNoSecretIntoAnyEdgesLog) {
    const std::vector<std::string> texts = {
        R"({"cmd":"cameraConfig","data":[{"cameraId":"c",/*"*/"cameraPassword":"S3cret-1"}]})",
        R"({"cmd":"sipConfig",/*"*/"sipClientPwd":"S3cret-2",/*"*/"turnServerPassword":"S3cret-3"})",
        R"({"cmd":"ossServerConfig",/*"*/"ossServerSecret":"S3cret-4"})",
        "{\"cmd\":\"x\" // \"devPwd\":\"S3cret-5\"\n}",
        R"({"cmd":"x" /* "cameraPassword":"S3cret-6" */})",
        R"({"head":{"cmd":"x"},"body":{"devPwd":"S3cret-7" /* "*/ }})",
    };
    // Each receiving edge's log helper takes the raw received text and returns what is written to
    // its log; none of them may show "S3cret".
    const std::vector<std::pair<const char*, std::string (*)(std::string_view)>> edges = {
        {"local configuration", zvmg::loggableReceivedText},
        {"cloud signalling", platform::receivedForLog},
        {"management platform", zvmg::loggablePayload},
    };
    for (const auto& [edge, loggable] : edges)
        for (const std::string& text : texts) {
            const std::string shown = loggable(text);
            EXPECT_EQ(shown.find("S3cret"), std::string::npos) << edge << ": " << shown;
        }
}

}  // namespace

// The management platform's envelope: exact bytes of what we write, and how received text lands in the
// head, the body and the children.

#include "core/mqtt/mqtt_message.h"

#include <gtest/gtest.h>

namespace {

using zvmg::MqttMessage;
using zvmg::MqttMessageParser;

std::unique_ptr<MqttMessage> parsed(const std::string& text) {
    auto m = std::make_unique<MqttMessage>();
    MqttMessageParser().parse(text.c_str(), m.get(), MqttMessageParser::kNone);
    return m;
}

TEST(MqttMessage, FirstValueStaysAndEmptyIsNeverStored) {
    MqttMessage m;
    m.setHeadString("seqId", "first");
    m.setHeadString("seqId", "second");
    m.setHeadString("empty", "");
    m.setHeadString("", "x");
    m.setBodyInt("n", 1);
    m.setBodyInt("n", 2);
    m.setBodyString("n", "text");  // the string map is independent of the integer map
    EXPECT_EQ(m.getHeadString("seqId"), "first");
    EXPECT_EQ(m.getHeadString("empty"), "");
    EXPECT_EQ(m.getHeadStrings().size(), 1u);
    EXPECT_EQ(m.getBodyInt("n"), 1);
    EXPECT_EQ(m.getBodyString("n"), "text");
    EXPECT_EQ(m.getBodyInt("absent"), -1);
    m.addChild(nullptr);
    EXPECT_EQ(m.childCount(), 0u);
}

// The project query as the gateway sends it: body null first, head keys sorted, a trailing line feed.
TEST(MqttMessage, QueryIsWrittenByteForByte) {
    MqttMessage q;
    q.setHeadString("ver", "1.1.0");
    q.setHeadString("seqId", "0f8fad5b-d9cb-469f-a165-70867728950e");
    q.setHeadInt("cmd", 38913);
    q.setHeadInt("status", 0);
    q.setHeadString("devId", "52:54:00:12:34:56");
    EXPECT_EQ(MqttMessageParser().toJson(&q),
              "{\"body\":null,\"head\":{\"cmd\":38913,\"devId\":\"52:54:00:12:34:56\","
              "\"seqId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"status\":0,\"ver\":\"1.1.0\"}}\n");

    MqttMessage empty;
    EXPECT_EQ(MqttMessageParser().toJson(&empty), "{\"body\":null,\"head\":null}\n");
    EXPECT_EQ(MqttMessageParser().toJson(nullptr), "");

    // Values are escaped; an integer wins over a string of the same key.
    MqttMessage e;
    e.setBodyString("message", "a\"b\\c\n");
    e.setBodyString("status", "text");
    e.setBodyInt("status", 20299);
    EXPECT_EQ(MqttMessageParser().toJson(&e),
              "{\"body\":{\"message\":\"a\\\"b\\\\c\\n\",\"status\":20299},\"head\":null}\n");
}

// Parse cases: what lands where.
TEST(MqttMessage, ParseTable) {
    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, std::string> headStrings;
        std::map<std::string, std::string> bodyStrings;
        std::map<std::string, int> bodyInts;
        std::size_t children;
    };
    const Case cases[] = {
        {"head after body",
         R"({"body":{"mediaId":"m1","isDeleted":0},"head":{"seqId":"s1","cmd":2002}})",
         {{"seqId", "s1"}},
         {{"mediaId", "m1"}},
         {{"isDeleted", 0}},
         0},
        {"head before body",
         R"({"head":{"cmd":2002,"seqId":"s1"},"body":{"isDeleted":0,"mediaId":"m1"}})",
         {{"seqId", "s1"}},
         {{"mediaId", "m1"}},
         {{"isDeleted", 0}},
         0},
        // One level down is flattened; the member whose name sorts first wins a clash ("a" before "x").
        {"nested object",
         R"({"body":{"a":{"x":"inner","y":7},"x":"outer"}})",
         {},
         {{"x", "inner"}},
         {{"y", 7}},
         0},
        // An integer sent as a string reads as a string only; booleans, fractions and big numbers are not
        // read.
        {"types",
         R"({"body":{"signalServerPort":"10989","b":true,"f":1.5,"big":4294967296,"neg":-3}})",
         {},
         {{"signalServerPort", "10989"}},
         {{"neg", -3}},
         0},
        // Flat top-level members sorting after "head" land in the head; those before "body" are dropped.
        {"top level", R"({"aa":"dropped","body":{},"head":{},"zz":"late"})", {{"zz", "late"}}, {}, {}, 0},
        {"array of objects", R"({"body":{"list":[{"k":"v1","n":1},{"k":"v2"},3]}})", {}, {}, {}, 3},
        {"not JSON", "not json at all", {}, {}, {}, 0},
        {"array root", R"([{"body":{"k":"v"}}])", {}, {}, {}, 0},
        {"empty", "", {}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = parsed(c.text);
        EXPECT_EQ(m->getHeadStrings(), c.headStrings);
        EXPECT_EQ(m->getBodyStrings(), c.bodyStrings);
        EXPECT_EQ(m->getBodyInts(), c.bodyInts);
        EXPECT_EQ(m->childCount(), c.children);
    }
    EXPECT_EQ(parsed("")->getBodyInt("signalServerPort"), -1);
    EXPECT_EQ(parsed(R"({"body":{"signalServerPort":"10989"}})")->getBodyInt("signalServerPort"), -1);
}

// Array elements become children with their members under their own names; the parent's maps and its
// JSON text do not show them.
TEST(MqttMessage, ArrayElementsAreChildren) {
    auto m = parsed(R"({"body":{"list":[{"k":"v1","n":1},{"k":"v2","deep":{"d":"x"}}],"own":"p"}})");
    ASSERT_EQ(m->childCount(), 2u);
    EXPECT_EQ(m->child(0)->getBodyString("k"), "v1");
    EXPECT_EQ(m->child(0)->getBodyInt("n"), 1);
    EXPECT_EQ(m->child(1)->getBodyString("k"), "v2");
    EXPECT_EQ(m->child(1)->getBodyString("d"), "x");
    EXPECT_EQ(m->child(2), nullptr);
    EXPECT_EQ(m->getBodyString("k"), "");
    EXPECT_EQ(MqttMessageParser().toJson(m.get()), "{\"body\":{\"own\":\"p\"},\"head\":null}\n");
}

// What may be logged of a received payload: every password member gone, at any depth.
TEST(MqttMessage, LoggablePayloadDropsPasswordsAtAnyDepth) {
    const std::string text =
        R"({"body":{"devPwd":"s3cret","mediaId":"m1","more":{"devPwd":"deep"},"list":[{"devPwd":"inlist"}]},)"
        R"("head":{"seqId":"s"}})";
    const std::string shown = zvmg::loggablePayload(text);
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("deep"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("inlist"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("devPwd"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"mediaId\":\"m1\""), std::string::npos) << shown;
    EXPECT_EQ(zvmg::loggablePayload("{\"devPwd\":\"cut"), "(14 bytes, not JSON)");
}

}  // namespace

/*
 * Maps parsed JSON onto a JsonObject's four tables. parse reads the text with jsoncpp, rejects a
 * root that is not an object, and hands the root to fill. fill sends root strings and 32-bit
 * integers to the head, and sends the members of each object inside a root array to the body. The
 * setters add entries rather than replace them, so when one body key appears in several array
 * elements, a get returns the one read last. An exception while reading or filling yields a fresh
 * empty object.
 */
#include "core/messages/json_object.h"

#include <json/json.h>

#include <charconv>
#include <cstring>
#include <exception>

namespace zvmg {

// Copies each Table through its own copy constructor, which locks only that table of the source,
// so the four tables are not copied as one snapshot.
JsonObject::JsonObject(const JsonObject& other) = default;

void JsonObject::setHeadString(std::string_view key, std::string_view value) {
    if (key.empty() || value.empty()) return;
    headStrings_.add(key, std::string(value));
}

std::string JsonObject::getHeadString(std::string_view key) const {
    return headStrings_.get(key);
}

void JsonObject::delHeadString(std::string_view key) {
    if (key.empty()) return;
    // Only the first match is erased, and a get reads the newest, so after setting "a" to "1" and
    // then "2", one delete still leaves getHeadString("a") returning "2".
    headStrings_.removeOldest(key);
}

void JsonObject::setHeadInt(std::string_view key, int value) {
    if (key.empty()) return;
    headInts_.add(key, value);
}

int JsonObject::getHeadInt(std::string_view key) const {
    return headInts_.get(key);
}

void JsonObject::setBodyString(std::string_view key, std::string_view value) {
    if (key.empty() || value.empty()) return;
    bodyStrings_.add(key, std::string(value));
}

std::string JsonObject::getBodyString(std::string_view key) const {
    return bodyStrings_.get(key);
}

void JsonObject::setBodyInt(std::string_view key, int value) {
    if (key.empty()) return;
    bodyInts_.add(key, value);
}

int JsonObject::getBodyInt(std::string_view key) const {
    return bodyInts_.get(key);
}

// Unlike getBodyInt, this tells a stored 0 apart from a missing key.
std::optional<int> JsonObject::findBodyInt(std::string_view key) const {
    return bodyInts_.find(key);
}

namespace {

// Any number with an integral value in 32 signed bits, also when written as 5.0 or 5e0.
bool isInt32(const Json::Value& v) {
    return v.isNumeric() && v.isInt();
}

// Body text of a scalar. Reals use the shortest text that reads back as the same number, so 0.1 stays
// "0.1" rather than the 17-digit form.
std::string scalarText(const Json::Value& v) {
    switch (v.type()) {
        case Json::stringValue:
            return v.asString();
        case Json::intValue:
            return std::to_string(v.asLargestInt());
        case Json::uintValue:
            return std::to_string(v.asLargestUInt());
        case Json::realValue: {
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, v.asDouble());
            return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
        }
        case Json::booleanValue:
            return v.asBool() ? "true" : "false";
        // Null, arrays and objects give empty text, and the body setters drop empty values, so a
        // null member stores nothing.
        default:
            return std::string();
    }
}

void fill(JsonObject& out, const Json::Value& root) {
    // Member iteration is in the byte order of the names.
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string name = it.name();
        const Json::Value& value = *it;
        if (value.isArray()) {
            // Every object element of an array feeds the same body tables, and other elements are
            // skipped; for example {"a":[{"n":1},{"n":2}]} stores n twice, and getBodyInt("n")
            // returns 2.
            for (const Json::Value& element : value) {
                if (!element.isObject()) continue;
                for (auto m = element.begin(); m != element.end(); ++m) {
                    const Json::Value& member = *m;
                    // Integral values are tried first: 5.0 becomes body integer 5, while 7.5 and
                    // 3000000000 fall through to the body strings "7.5" and "3000000000".
                    if (isInt32(member)) {
                        out.setBodyInt(m.name(), member.asInt());
                    } else if (member.isString() || member.isNumeric() || member.isBool() ||
                               member.isNull()) {
                        out.setBodyString(m.name(), scalarText(member));
                    }
                }
            }
        } else if (value.isString()) {
            // An empty string is dropped by setHeadString; a root number outside 32 bits, a bool,
            // a null or a nested object matches no branch and is skipped.
            out.setHeadString(name, value.asString());
        } else if (isInt32(value)) {
            out.setHeadInt(name, value.asInt());
        }
    }
}

}  // namespace

std::unique_ptr<JsonObject> JsonObjectParser::parse(const char* text) {
    // The text must be NUL-terminated, as its length comes from strlen.
    if (!text) return nullptr;
    return parse(std::string_view(text, std::strlen(text)));
}

std::unique_ptr<JsonObject> JsonObjectParser::parse(std::string_view text) {
    auto out = std::make_unique<JsonObject>();
    try {
        Json::CharReaderBuilder builder;
        // Lenient reading: comments are accepted and discarded, and text after the root value is
        // ignored.
        builder["allowComments"] = true;
        builder["collectComments"] = false;
        builder["failIfExtra"] = false;
        // Deep nesting fails the parse instead of exhausting the stack.
        builder["stackLimit"] = 256;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        // A failed parse or a non-object root returns out before fill runs, so it is still empty.
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return out;
        if (!root.isObject()) return out;
        fill(*out, root);
    } catch (const std::exception&) {
        // jsoncpp reports some malformed input by throwing; such text gives an empty message.
        return std::make_unique<JsonObject>();
    }
    return out;
}

std::string JsonObjectParser::toString(const JsonObject&) {
    return std::string();
}

}  // namespace zvmg

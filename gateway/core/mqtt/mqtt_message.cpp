/*
 * Converts between the platform's JSON envelope and MqttMessage. parse reads the text with jsoncpp
 * and walks the root with parseObject, which flattens nested objects into one message, turns each
 * array element into a child and hands scalars to store for whichever section is current. toJson
 * goes the other way through section and writeCompact, and writes only the four maps.
 * loggablePayload parses again in strict mode, strips secret members with removeSecrets and
 * rewrites the value compactly.
 */
#include "core/mqtt/mqtt_message.h"

#include <json/json.h>

#include <memory>

#include "core/messages/json_writer.h"

namespace zvmg {

namespace {

// Uses the default reader settings, unlike loggablePayload's strict ones; anything jsoncpp throws
// counts as a failed read.
bool readJson(std::string_view text, Json::Value& root) {
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

std::string writeCompact(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, v);
}

void store(MqttMessage* target, int section, const std::string& name, const Json::Value& v) {
    // A section other than kHead or kBody stores nothing, so when kNone is passed in, scalars
    // before any "head" or "body" member are dropped.
    if (v.isString()) {
        const std::string s = v.asString();
        if (section == MqttMessageParser::kHead) target->setHeadString(name, s);
        if (section == MqttMessageParser::kBody) target->setBodyString(name, s);
    } else if (v.isInt() && !v.isBool()) {
        if (section == MqttMessageParser::kHead) target->setHeadInt(name, v.asInt());
        if (section == MqttMessageParser::kBody) target->setBodyInt(name, v.asInt());
    }
    // Booleans, fractions and numbers beyond 32 bits are not read.
}

// The members of one object, in byte-wise key order; "head" and "body" switch the section for
// themselves and every later member of this object.
void parseObject(const Json::Value& object, MqttMessage* target, int section) {
    // With kNone passed in, {"a":1,"body":{"n":2},"x":"y"} visits a, body, x in that order: a is
    // dropped, n becomes body integer 2, and x, coming after "body", becomes body string "y".
    // Since section is a copy, a switch inside a nested object does not reach its parent's later
    // members.
    for (const std::string& name : object.getMemberNames()) {
        const Json::Value& v = object[name];
        if (name.empty() || v.isNull()) continue;
        if (name == "head") section = MqttMessageParser::kHead;
        if (name == "body") section = MqttMessageParser::kBody;
        if (v.isArray()) {
            // Every element yields a child, an empty one for a non-object, so child indexes match
            // array positions; each child starts in the current section.
            for (const Json::Value& element : v) {
                auto child = std::make_unique<MqttMessage>();
                if (element.isObject()) parseObject(element, child.get(), section);
                target->addChild(std::move(child));
            }
        } else if (v.isObject()) {
            // Nested members land in this same message, so a key repeated at several depths keeps
            // the value met first, because the setters never overwrite.
            parseObject(v, target, section);
        } else {
            store(target, section, name, v);
        }
    }
}

Json::Value section(const std::map<std::string, std::string>& strings,
                    const std::map<std::string, int>& ints) {
    // Stays null when both maps contribute nothing; the first assignment turns it into an object.
    Json::Value out(Json::nullValue);
    for (const auto& [k, v] : strings)
        if (!k.empty() && !v.empty()) out[k] = v;
    // An integer wins over a string of the same key.
    for (const auto& [k, v] : ints)
        if (!k.empty()) out[k] = v;
    return out;
}

void removeSecrets(Json::Value& v) {
    if (v.isObject()) {
        for (const std::string& name : v.getMemberNames()) {
            if (isSecretKey(name))
                v.removeMember(name);
            else
                removeSecrets(v[name]);
        }
    } else if (v.isArray()) {
        for (Json::Value& e : v) removeSecrets(e);
    }
}

}  // namespace

void MqttMessage::setHeadString(const std::string& key, const std::string& value) {
    if (key.empty() || value.empty()) return;
    platform::MutexLock lock(headStringsMutex_);
    // emplace leaves an existing key untouched, so the first value set wins.
    headStrings_.emplace(key, value);
}
void MqttMessage::setHeadInt(const std::string& key, int value) {
    if (key.empty()) return;
    platform::MutexLock lock(headIntsMutex_);
    headInts_.emplace(key, value);
}
void MqttMessage::setBodyString(const std::string& key, const std::string& value) {
    if (key.empty() || value.empty()) return;
    platform::MutexLock lock(bodyStringsMutex_);
    bodyStrings_.emplace(key, value);
}
void MqttMessage::setBodyInt(const std::string& key, int value) {
    if (key.empty()) return;
    platform::MutexLock lock(bodyIntsMutex_);
    bodyInts_.emplace(key, value);
}

std::string MqttMessage::getHeadString(const std::string& key) const {
    platform::MutexLock lock(headStringsMutex_);
    auto it = headStrings_.find(key);
    return it == headStrings_.end() ? std::string() : it->second;
}
int MqttMessage::getHeadInt(const std::string& key) const {
    platform::MutexLock lock(headIntsMutex_);
    auto it = headInts_.find(key);
    // -1 stands for a missing key; for body integers, hasBodyInt tells a stored -1 apart from no
    // entry.
    return it == headInts_.end() ? -1 : it->second;
}
std::string MqttMessage::getBodyString(const std::string& key) const {
    platform::MutexLock lock(bodyStringsMutex_);
    auto it = bodyStrings_.find(key);
    return it == bodyStrings_.end() ? std::string() : it->second;
}
int MqttMessage::getBodyInt(const std::string& key) const {
    platform::MutexLock lock(bodyIntsMutex_);
    auto it = bodyInts_.find(key);
    return it == bodyInts_.end() ? -1 : it->second;
}
bool MqttMessage::hasBodyInt(const std::string& key) const {
    platform::MutexLock lock(bodyIntsMutex_);
    return bodyInts_.count(key) > 0;
}

std::map<std::string, std::string> MqttMessage::getHeadStrings() const {
    platform::MutexLock lock(headStringsMutex_);
    // Copies the map under its lock, so the caller can read the copy without holding the lock.
    return headStrings_;
}
std::map<std::string, int> MqttMessage::getHeadInts() const {
    platform::MutexLock lock(headIntsMutex_);
    return headInts_;
}
std::map<std::string, std::string> MqttMessage::getBodyStrings() const {
    platform::MutexLock lock(bodyStringsMutex_);
    return bodyStrings_;
}
std::map<std::string, int> MqttMessage::getBodyInts() const {
    platform::MutexLock lock(bodyIntsMutex_);
    return bodyInts_;
}

void MqttMessage::addChild(std::unique_ptr<MqttMessage> child) {
    if (!child) return;
    platform::MutexLock lock(childrenMutex_);
    children_.push_back(std::move(child));
}
std::size_t MqttMessage::childCount() const {
    platform::MutexLock lock(childrenMutex_);
    return children_.size();
}
const MqttMessage* MqttMessage::child(std::size_t index) const {
    platform::MutexLock lock(childrenMutex_);
    // Children are only ever appended and are owned by this message, so the pointer stays valid
    // until the message is destroyed.
    return index < children_.size() ? children_[index].get() : nullptr;
}

void MqttMessageParser::parse(const char* text, MqttMessage* target, int section) {
    if (!text) return;
    // The text must be NUL-terminated, since its length comes from strlen.
    parse(std::string_view(text), target, section);
}

void MqttMessageParser::parse(std::string_view text, MqttMessage* target, int section) {
    if (text.empty() || !target) return;
    Json::Value root;
    if (!readJson(text, root) || !root.isObject()) return;
    parseObject(root, target, section);
}

std::string MqttMessageParser::toJson(const MqttMessage* message) {
    if (!message) return "";
    Json::Value root(Json::objectValue);
    // jsoncpp keeps members sorted, so "body" is written before "head" whatever the order of these
    // lines.
    root["head"] = section(message->getHeadStrings(), message->getHeadInts());
    root["body"] = section(message->getBodyStrings(), message->getBodyInts());
    return writeCompact(root) + "\n";
}

std::string loggablePayload(std::string_view payload) {
    // The rule of every received text: only a strictly parsed value, its secrets removed. The command
    // parser's leniency stays out of the log: its comments would be written back into the line.
    Json::Value root;
    try {
        Json::CharReaderBuilder builder;
        // Strict mode rejects comments and trailing text, so only a plain JSON value is rewritten
        // into the log.
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        builder["stackLimit"] = 256;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(payload.data(), payload.data() + payload.size(), &root, &errors))
            return "(" + std::to_string(payload.size()) + " bytes, not JSON)";
    } catch (const std::exception&) {
        // For example, the 5-byte text hello logs as "(5 bytes, not JSON)"; the payload itself is
        // never echoed.
        return "(" + std::to_string(payload.size()) + " bytes, not JSON)";
    }
    // Secrets are removed at any depth, inside arrays too, before the value is written.
    removeSecrets(root);
    return writeCompact(root);
}

}  // namespace zvmg

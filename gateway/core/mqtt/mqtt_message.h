#pragma once
// The management platform's message: a head and a body, each with a string map and an integer map. A key
// keeps the first value set for it, a missing string reads as "" and a missing integer as -1. The parser
// reads the platform's JSON envelope and writes ours (compact, keys sorted, one trailing line feed).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync/mutex.h"

namespace zvmg {

class MqttMessage {
  public:
    MqttMessage() = default;
    MqttMessage(const MqttMessage&) = delete;
    MqttMessage& operator=(const MqttMessage&) = delete;

    // Ignored for an empty key or (strings) an empty value; a key already present keeps its value.
    void setHeadString(const std::string& key, const std::string& value) EXCLUDES(headStringsMutex_);
    void setHeadInt(const std::string& key, int value) EXCLUDES(headIntsMutex_);
    void setBodyString(const std::string& key, const std::string& value) EXCLUDES(bodyStringsMutex_);
    void setBodyInt(const std::string& key, int value) EXCLUDES(bodyIntsMutex_);

    std::string getHeadString(const std::string& key) const EXCLUDES(headStringsMutex_);
    int getHeadInt(const std::string& key) const EXCLUDES(headIntsMutex_);
    std::string getBodyString(const std::string& key) const EXCLUDES(bodyStringsMutex_);
    int getBodyInt(const std::string& key) const EXCLUDES(bodyIntsMutex_);
    bool hasBodyInt(const std::string& key) const EXCLUDES(bodyIntsMutex_);

    std::map<std::string, std::string> getHeadStrings() const EXCLUDES(headStringsMutex_);
    std::map<std::string, int> getHeadInts() const EXCLUDES(headIntsMutex_);
    std::map<std::string, std::string> getBodyStrings() const EXCLUDES(bodyStringsMutex_);
    std::map<std::string, int> getBodyInts() const EXCLUDES(bodyIntsMutex_);

    // Takes ownership; a null child is ignored.
    void addChild(std::unique_ptr<MqttMessage> child) EXCLUDES(childrenMutex_);
    std::size_t childCount() const EXCLUDES(childrenMutex_);
    // The child stays owned by this message; null past the end.
    const MqttMessage* child(std::size_t index) const EXCLUDES(childrenMutex_);

  private:
    mutable platform::Mutex headStringsMutex_;
    std::map<std::string, std::string> headStrings_ GUARDED_BY(headStringsMutex_);
    mutable platform::Mutex headIntsMutex_;
    std::map<std::string, int> headInts_ GUARDED_BY(headIntsMutex_);
    mutable platform::Mutex bodyStringsMutex_;
    std::map<std::string, std::string> bodyStrings_ GUARDED_BY(bodyStringsMutex_);
    mutable platform::Mutex bodyIntsMutex_;
    std::map<std::string, int> bodyInts_ GUARDED_BY(bodyIntsMutex_);
    mutable platform::Mutex childrenMutex_;
    std::vector<std::unique_ptr<MqttMessage>> children_ GUARDED_BY(childrenMutex_);
};

class MqttMessageParser {
  public:
    enum Section { kNone = 0, kHead = 1, kBody = 2 };

    // Fills target from JSON text (members "head" and "body" choose the section of what follows them
    // in key order; nested objects are flattened, arrays of objects become children). Text that is not
    // JSON, or whose root is not an object, leaves target unchanged.
    void parse(const char* text, MqttMessage* target, int section);
    void parse(std::string_view text, MqttMessage* target, int section);

    // {"body":...,"head":...} compact, keys sorted, a section without entries as null, followed by one
    // line feed. "" for a null message. Children are not written.
    std::string toJson(const MqttMessage* message);
};

// A received payload as it may be logged or printed: parsed, every password or secret member (any
// depth) removed, written compactly; text that is not JSON is given by its length only.
std::string loggablePayload(std::string_view payload);

}  // namespace zvmg

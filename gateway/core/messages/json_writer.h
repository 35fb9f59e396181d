#pragma once
// JSON text that the gateway writes itself: compact objects whose members come out in the order they
// are added (jsoncpp sorts members, and several replies have a fixed order), with every string escaped.
// Also the redacted copy of a received text that may be logged.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zvmg {

// Appends `text` as a quoted JSON string. Escapes '"', '\\', control characters, DEL, U+2028/U+2029 and
// '$' (the cloud link's frame end, so a value never cuts a frame); bytes that are not valid UTF-8 become
// U+FFFD, so the result is always valid JSON.
void appendJsonString(std::string& out, std::string_view text);
std::string jsonQuote(std::string_view text);

// Builds one compact JSON text. Inside an object every value needs a key; inside an array keys are
// ignored. Example: JsonWriter w; w.beginObject().add("cmd", "x").add("resultCode", 0).endObject();
class JsonWriter {
  public:
    JsonWriter& beginObject(std::string_view key = {}) { return open(key, true); }
    JsonWriter& endObject() { return close(true); }
    JsonWriter& beginArray(std::string_view key = {}) { return open(key, false); }
    JsonWriter& endArray() { return close(false); }

    JsonWriter& add(std::string_view key, std::string_view value);
    JsonWriter& add(std::string_view key, const std::string& value) {
        return add(key, std::string_view(value));
    }
    JsonWriter& add(std::string_view key, const char* value) {
        return add(key, std::string_view(value ? value : ""));
    }
    JsonWriter& add(std::string_view key, bool value);
    template <std::integral T>
    requires(!std::same_as<T, bool>) JsonWriter& add(std::string_view key, T value) {
        return addRaw(key, std::to_string(value));
    }
    JsonWriter& addNull(std::string_view key);
    // A value that is already JSON text (for example another writer's result).
    JsonWriter& addRaw(std::string_view key, std::string_view json);

    // Array elements.
    JsonWriter& value(std::string_view v) { return add({}, v); }
    template <class T>
    JsonWriter& value(const T& v) {
        return add({}, v);
    }

    // The text so far; complete once every begin has its end.
    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }
    bool complete() const { return stack_.empty() && !out_.empty(); }

  private:
    void member(std::string_view key);
    JsonWriter& open(std::string_view key, bool object);
    JsonWriter& close(bool object);

    struct Frame {
        bool object;
        bool first;
    };
    std::string out_;
    std::vector<Frame> stack_;
};

// The platform's redaction (platform/redact.h), which decides for every log path. Key names whose
// values never reach a log line.
bool isSecretKey(std::string_view key);

// A copy of a JSON text (or a piece of one) fit to log: the value of every secret member is replaced
// by "***" and ICE passwords are hidden. Works on broken or cut text too; a secret value cut off by
// the end is hidden whole.
std::string redactSecrets(std::string_view text);

}  // namespace zvmg

#pragma once
// The gateway's message: four keyed tables (head strings, head integers, body strings, body integers)
// passed between transports, signalling, managers and their workers. A message received as JSON text is
// mapped onto the tables by JsonObjectParser.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sync/mutex.h"

namespace zvmg {

class JsonObject {
  public:
    JsonObject() = default;
    // Deep copy; each table is copied under the source's lock of that table.
    JsonObject(const JsonObject& other);
    JsonObject& operator=(const JsonObject&) = delete;
    ~JsonObject() = default;

    // A set never replaces: it adds an entry, and a get returns the most recently set one. To replace a
    // value, delete it first. Empty keys, and string entries with an empty value, are never stored.
    void setHeadString(std::string_view key, std::string_view value);
    std::string getHeadString(std::string_view key) const;  // empty when missing
    // Removes the oldest entry with this key.
    void delHeadString(std::string_view key);
    void setHeadInt(std::string_view key, int value);
    int getHeadInt(std::string_view key) const;  // 0 when missing

    void setBodyString(std::string_view key, std::string_view value);
    std::string getBodyString(std::string_view key) const;
    void setBodyInt(std::string_view key, int value);
    int getBodyInt(std::string_view key) const;
    // The body integer, or none when the message carries no integer of that key (missing, or sent as
    // another JSON type).
    std::optional<int> findBodyInt(std::string_view key) const;

  private:
    template <class V>
    class Table {
      public:
        Table() = default;
        Table(const Table& other) {
            platform::MutexLock lock(other.mutex_);
            entries_ = other.entries_;
        }
        void add(std::string_view key, V value) {
            platform::MutexLock lock(mutex_);
            entries_.emplace_back(std::string(key), std::move(value));
        }
        // The newest entry with the key, or the default value.
        V get(std::string_view key) const { return find(key).value_or(V{}); }
        // The newest entry with the key, or none.
        std::optional<V> find(std::string_view key) const {
            platform::MutexLock lock(mutex_);
            for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
                if (it->first == key) return it->second;
            return std::nullopt;
        }
        void removeOldest(std::string_view key) {
            platform::MutexLock lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->first == key) {
                    entries_.erase(it);
                    return;
                }
            }
        }

      private:
        mutable platform::Mutex mutex_;
        std::vector<std::pair<std::string, V>> entries_ GUARDED_BY(mutex_);
    };

    Table<std::string> headStrings_;
    Table<int> headInts_;
    Table<std::string> bodyStrings_;
    Table<int> bodyInts_;
};

// Maps JSON text onto a JsonObject. Holds no state.
class JsonObjectParser {
  public:
    // Null for a null text. Text that is not JSON, or whose root is not an object, gives an empty object.
    // Root members: strings -> head strings, 32-bit integers (also written as 5.0) -> head integers,
    // arrays -> each object element's members go to the body (integers -> body integers; strings,
    // other numbers, true, false -> body strings); everything else is skipped.
    static std::unique_ptr<JsonObject> parse(const char* text);
    static std::unique_ptr<JsonObject> parse(std::string_view text);

    // Messages have no text form in this system.
    static std::string toString(const JsonObject& message);
};

}  // namespace zvmg

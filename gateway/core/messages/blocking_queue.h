#pragma once
// Hands messages from any number of producer threads to one consumer thread that blocks while the
// queue is empty. Bounded: a full queue refuses new messages, counts them and logs (rate-limited).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/log_throttle.h"
#include "core/messages/json_object.h"

namespace zvmg {

class BlockingMsgQueue {
  public:
    static constexpr std::size_t kDefaultCapacity = 4096;

    explicit BlockingMsgQueue(std::size_t capacity = kDefaultCapacity);
    // Messages still queued are deleted.
    ~BlockingMsgQueue() = default;
    BlockingMsgQueue(const BlockingMsgQueue&) = delete;
    BlockingMsgQueue& operator=(const BlockingMsgQueue&) = delete;

    // 0 when queued; -1 for a null message (nothing changes, nobody is woken); -2 when the queue is
    // full (the message is deleted and counted).
    int push(std::unique_ptr<JsonObject> msg);

    // Blocks until a message is queued or the queue is stopped. Null after stop, also while messages
    // are still queued; the consumer then checks its own stop signal.
    std::unique_ptr<JsonObject> pop();

    // As pop, but gives up after `timeout` and returns null.
    std::unique_ptr<JsonObject> popFor(std::chrono::steady_clock::duration timeout);

    // Wakes every waiting pop at once; the flag is never reset.
    void stop();

    // Deletes every queued message.
    void clear();

    std::size_t size() const;
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    std::unique_ptr<JsonObject> takeLocked();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<JsonObject>> queue_;
    // Written under the mutex so that a waiter cannot miss it; read without it as a fast path.
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> dropped_{0};
    LogThrottle dropLog_;
};

}  // namespace zvmg

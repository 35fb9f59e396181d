#pragma once
// Hands messages from any number of producer threads to one consumer thread that blocks while the
// queue is empty: the platform's bounded queue under the names the local configuration handler and
// the recording manager use. A full queue refuses new messages, counts them and logs (rate-limited).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/messages/json_object.h"
#include "platform/sync/queue.h"

namespace zvmg {

class BlockingMsgQueue {
  public:
    static constexpr std::size_t kDefaultCapacity = 4096;

    // push results.
    static constexpr int kQueued = 0;
    static constexpr int kNullMessage = -1;
    static constexpr int kFull = -2;

    explicit BlockingMsgQueue(std::size_t capacity = kDefaultCapacity);
    // Messages still queued are deleted.
    ~BlockingMsgQueue() = default;
    BlockingMsgQueue(const BlockingMsgQueue&) = delete;
    BlockingMsgQueue& operator=(const BlockingMsgQueue&) = delete;

    // kQueued; kNullMessage for a null message (nothing changes, nobody is woken); kFull when the queue
    // is full (the message is deleted and counted). After stop messages are still queued (for clear).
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
    std::uint64_t dropped() const { return queue_.dropped(); }

  private:
    platform::BoundedQueue<std::unique_ptr<JsonObject>> queue_;
};

}  // namespace zvmg

#include "core/messages/blocking_queue.h"

namespace zvmg {

BlockingMsgQueue::BlockingMsgQueue(std::size_t capacity)
    : queue_({.capacity = capacity, .name = "Message queue", .queueAfterStop = true}) {}

int BlockingMsgQueue::push(std::unique_ptr<JsonObject> msg) {
    if (!msg) return kNullMessage;
    return queue_.push(std::move(msg)) == platform::PushResult::Refused ? kFull : kQueued;
}

std::unique_ptr<JsonObject> BlockingMsgQueue::pop() {
    auto msg = queue_.pop();
    return msg ? std::move(*msg) : nullptr;
}

std::unique_ptr<JsonObject> BlockingMsgQueue::popFor(std::chrono::steady_clock::duration timeout) {
    auto msg = queue_.popFor(timeout);
    return msg ? std::move(*msg) : nullptr;
}

void BlockingMsgQueue::stop() {
    queue_.stop();
}

void BlockingMsgQueue::clear() {
    queue_.clear();
}

std::size_t BlockingMsgQueue::size() const {
    return queue_.size();
}

}  // namespace zvmg

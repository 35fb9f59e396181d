/*
 * A bounded queue of parsed messages. push adds at the back up to capacity and wakes every waiter;
 * pop waits without limit and popFor up to a timeout, both taking from the front. After stop,
 * every take returns null at once, even with messages left; clear then deletes them.
 */
#include "core/messages/blocking_queue.h"

#include "platform/log.h"

namespace zvmg {

// A capacity of 0 would refuse every push, so it is raised to 1.
BlockingMsgQueue::BlockingMsgQueue(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

int BlockingMsgQueue::push(std::unique_ptr<JsonObject> msg) {
    if (!msg) return -1;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() < capacity_) {
            queue_.push_back(std::move(msg));
            cv_.notify_all();
            return 0;
        }
    }
    // Full: the message is deleted outside the lock.
    msg.reset();
    std::uint64_t total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::uint64_t held = 0;
    // One error line per throttle interval; the running total still covers every drop.
    if (dropLog_.allow(held))
        ZV_LOG_ERROR("Message queue full (%zu), message dropped; %llu dropped in all", capacity_,
                     static_cast<unsigned long long>(total));
    // 0 queued, -1 null message, -2 full (the message is already deleted).
    return -2;
}

// Caller holds mutex_. Null when stopped, or when empty after a popFor timeout.
std::unique_ptr<JsonObject> BlockingMsgQueue::takeLocked() {
    if (stopped_.load(std::memory_order_relaxed) || queue_.empty()) return nullptr;
    auto msg = std::move(queue_.front());
    queue_.pop_front();
    return msg;
}

std::unique_ptr<JsonObject> BlockingMsgQueue::pop() {
    // Checked before locking so a stopped queue returns without waiting for the mutex.
    if (stopped_.load(std::memory_order_acquire)) return nullptr;
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopped_.load(std::memory_order_relaxed) || !queue_.empty(); });
    return takeLocked();
}

std::unique_ptr<JsonObject> BlockingMsgQueue::popFor(std::chrono::steady_clock::duration timeout) {
    if (stopped_.load(std::memory_order_acquire)) return nullptr;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return stopped_.load(std::memory_order_relaxed) || !queue_.empty(); });
    return takeLocked();
}

void BlockingMsgQueue::stop() {
    std::lock_guard lock(mutex_);
    stopped_.store(true, std::memory_order_release);
    cv_.notify_all();
}

void BlockingMsgQueue::clear() {
    std::deque<std::unique_ptr<JsonObject>> gone;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so the messages are deleted after the lock is released.
        gone.swap(queue_);
    }
}

std::size_t BlockingMsgQueue::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace zvmg

#pragma once
// The bounded work queue of every component: any number of producers, one or more consumers that wait
// with a time-out. A full queue refuses the new item or pushes out the oldest (the owner's choice);
// drops are counted and logged, at most one line per interval. Stop wakes every waiter at once and
// is never lost; items left after stop stay until taken or cleared.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "platform/log.h"
#include "platform/sync/log_throttle.h"
#include "platform/sync/mutex.h"

namespace platform {

enum class DropPolicy { RefuseNew, DropOldest };
enum class PushResult { Queued, QueuedDroppedOldest, Refused, Stopped };

template <class T>
class BoundedQueue {
  public:
    struct Options {
        std::size_t capacity = 1024;
        DropPolicy policy = DropPolicy::RefuseNew;
        // Names the queue in the drop line: "<name> full (<capacity>) ...".
        std::string name = "queue";
        std::chrono::steady_clock::duration logInterval = std::chrono::seconds(5);
        // After stop, pushes are still queued (and a full queue still follows `policy`) instead of
        // refused: for owners whose producers may outlive the consumer and who clear or restart later.
        // Consumers get nothing either way.
        bool queueAfterStop = false;
    };

    explicit BoundedQueue(Options o = {}) : options_(std::move(o)), dropLog_(options_.logInterval) {
        if (options_.capacity == 0) options_.capacity = 1;
    }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Queues `item` and wakes one consumer. After stop nothing is queued (Stopped) unless the options
    // say queueAfterStop.
    PushResult push(T item) EXCLUDES(mutex_) {
        std::optional<T> gone;  // destroyed outside the lock
        PushResult r = PushResult::Queued;
        {
            MutexLock lock(mutex_);
            if (stopped_ && !options_.queueAfterStop) return PushResult::Stopped;
            if (items_.size() >= options_.capacity) {
                if (options_.policy == DropPolicy::RefuseNew) {
                    gone.emplace(std::move(item));
                    r = PushResult::Refused;
                } else {
                    gone.emplace(std::move(items_.front()));
                    items_.pop_front();
                    r = PushResult::QueuedDroppedOldest;
                }
            }
            if (r != PushResult::Refused) items_.push_back(std::move(item));
        }
        if (r != PushResult::Refused) cv_.notifyOne();
        if (r != PushResult::Queued) countDrop(r == PushResult::Refused);
        return r;
    }

    // The first item; waits up to `wait`. Nothing on time-out and once stopped.
    template <class Rep, class Period>
    std::optional<T> popFor(const std::chrono::duration<Rep, Period>& wait) EXCLUDES(mutex_) {
        const auto until = std::chrono::steady_clock::now() + wait;
        MutexLock lock(mutex_);
        while (!stopped_ && items_.empty())
            if (!cv_.waitUntil(lock, until)) break;
        if (stopped_ || items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    // The first item; waits until one comes or the queue stops.
    std::optional<T> pop() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        while (!stopped_ && items_.empty()) cv_.wait(lock);
        if (stopped_) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    // Waits up to `wait` for work, then moves everything queued into `out`, in order. False once
    // stopped (nothing is moved then).
    template <class Rep, class Period>
    bool drainFor(std::deque<T>& out, const std::chrono::duration<Rep, Period>& wait) EXCLUDES(mutex_) {
        const auto until = std::chrono::steady_clock::now() + wait;
        MutexLock lock(mutex_);
        while (!stopped_ && items_.empty())
            if (!cv_.waitUntil(lock, until)) break;
        if (stopped_) return false;
        if (out.empty()) {
            out.swap(items_);
        } else {
            for (auto& i : items_) out.push_back(std::move(i));
            items_.clear();
        }
        return true;
    }

    // Waits until work comes or the queue stops, then moves everything queued into `out`, in order.
    // False once stopped (nothing is moved then). No time-out: an idle consumer never wakes.
    bool drain(std::deque<T>& out) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        while (!stopped_ && items_.empty()) cv_.wait(lock);
        if (stopped_) return false;
        if (out.empty()) {
            out.swap(items_);
        } else {
            for (auto& i : items_) out.push_back(std::move(i));
            items_.clear();
        }
        return true;
    }

    // Wakes every waiter; pushes are refused from now on (unless queueAfterStop).
    void stop() EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            stopped_ = true;
        }
        cv_.notifyAll();
    }
    // Accepts work again after stop (a component started again).
    void restart() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        stopped_ = false;
    }
    bool stopped() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return stopped_;
    }

    // Everything queued, in order (also after stop).
    std::deque<T> takeAll() EXCLUDES(mutex_) {
        std::deque<T> out;
        MutexLock lock(mutex_);
        out.swap(items_);
        return out;
    }
    void clear() { takeAll(); }

    // Runs f(std::deque<T>&) on the queued items under the queue's lock; f must not block or call out.
    template <class F>
    decltype(auto) withItems(F&& f) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return f(items_);
    }

    std::size_t size() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return options_.capacity; }
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    void countDrop(bool refusedNew) {
        const auto total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
        ZV_LOG_THROTTLED(dropLog_, ZV_LOG_ERROR,
                         "%s full (%zu): %s dropped, %llu in all (%llu more held back)",
                         options_.name.c_str(), options_.capacity, refusedNew ? "new item" : "oldest item",
                         static_cast<unsigned long long>(total));
    }

    Options options_;
    mutable Mutex mutex_;
    CondVar cv_;
    std::deque<T> items_ GUARDED_BY(mutex_);
    bool stopped_ GUARDED_BY(mutex_) = false;
    std::atomic<std::uint64_t> dropped_{0};
    LogThrottle dropLog_;
};

}  // namespace platform

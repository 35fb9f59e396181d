#pragma once
// Serialises the calls of one handle without holding a lock while its callbacks run, and lets a
// release wait for a running call so that no callback follows it.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rtp {

class CallGate {
  public:
    enum class Entry { Ok, Closed, Reentry };

    // Waits until no other thread is inside. Re-entry from the thread inside is refused: the handle's
    // reused buffers are in use by the outer call.
    Entry enter() {
        std::unique_lock lock(mutex_);
        const auto self = std::this_thread::get_id();
        if (closed_.load(std::memory_order_relaxed)) return Entry::Closed;
        if (busy_ && owner_ == self) return Entry::Reentry;
        cv_.wait(lock, [&] { return !busy_ || closed_.load(std::memory_order_relaxed); });
        if (closed_.load(std::memory_order_relaxed)) return Entry::Closed;
        busy_ = true;
        owner_ = self;
        return Entry::Ok;
    }

    void leave() {
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
            owner_ = std::thread::id();
        }
        cv_.notify_all();
    }

    // No call enters after this; waits for a running call unless it is the caller's own (a release from
    // inside a callback), in which case the running call stops before its next callback.
    void close() {
        std::unique_lock lock(mutex_);
        closed_.store(true, std::memory_order_release);
        cv_.notify_all();
        if (busy_ && owner_ == std::this_thread::get_id()) return;
        cv_.wait(lock, [&] { return !busy_; });
    }

    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // Runs f while no call of another thread is inside (f must not block). False when closed.
    template <class F>
    bool exclusive(F&& f) {
        std::unique_lock lock(mutex_);
        if (closed_.load(std::memory_order_relaxed)) return false;
        if (!(busy_ && owner_ == std::this_thread::get_id())) {
            cv_.wait(lock, [&] { return !busy_ || closed_.load(std::memory_order_relaxed); });
            if (closed_.load(std::memory_order_relaxed)) return false;
        }
        f();
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool busy_ = false;
    std::thread::id owner_;
    std::atomic<bool> closed_{false};
};

}  // namespace rtp

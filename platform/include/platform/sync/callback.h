#pragma once
// Callback guards. Each one promises the same thing: once a removal, replacement or close returns, no
// call through it is still running (unless the caller is itself inside such a call, which is
// detected), and no lock is held while a callback runs.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sync/mutex.h"

namespace platform {

// One receiver, changeable while callers run.
template <class T>
class CallbackSlot {
  public:
    void set(T* target) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        target_ = target;
        if (calls_ > 0 && caller_ == std::this_thread::get_id()) return;
        while (calls_ > 0) idle_.wait(lock);
    }

    // Calls f(target) when a target is set; false when none is.
    template <class F>
    bool call(F&& f) EXCLUDES(mutex_) {
        T* target;
        {
            MutexLock lock(mutex_);
            target = target_;
            if (!target) return false;
            ++calls_;
            caller_ = std::this_thread::get_id();
        }
        f(*target);
        {
            MutexLock lock(mutex_);
            --calls_;
        }
        idle_.notifyAll();
        return true;
    }

  private:
    Mutex mutex_;
    CondVar idle_;
    T* target_ GUARDED_BY(mutex_) = nullptr;
    int calls_ GUARDED_BY(mutex_) = 0;
    std::thread::id caller_ GUARDED_BY(mutex_);
};

// Receivers called in subscription order from a copy-on-write list. `remove` returns once every
// call pass that could still reach the removed receiver has ended; passes that start later never see
// it. Must not be called with a lock held that a receiver takes.
template <class T>
class SubscriberList {
  public:
    // False when `s` is null or already subscribed.
    bool add(T* s) EXCLUDES(mutex_) {
        if (!s) return false;
        MutexLock lock(mutex_);
        if (std::find(list_->begin(), list_->end(), s) != list_->end()) return false;
        auto next = std::make_shared<std::vector<T*>>(*list_);
        next->push_back(s);
        list_ = std::move(next);
        return true;
    }

    // False when `s` was not subscribed.
    bool remove(T* s) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        auto it = std::find(list_->begin(), list_->end(), s);
        if (it == list_->end()) return false;
        auto next = std::make_shared<std::vector<T*>>(*list_);
        next->erase(next->begin() + (it - list_->begin()));
        list_ = std::move(next);
        const std::uint64_t removedAt = ++epoch_;
        const auto self = std::this_thread::get_id();
        // Wait for passes that began before the removal, except one of this thread (a receiver that
        // unsubscribes from inside its own call).
        for (;;) {
            bool older = false;
            for (auto& p : passes_)
                if (p.epoch < removedAt && p.thread != self) older = true;
            if (!older) break;
            idle_.wait(lock);
        }
        return true;
    }

    // Calls f(T&) for every receiver, in subscription order, with no lock held.
    template <class F>
    void forEach(F&& f) EXCLUDES(mutex_) {
        std::shared_ptr<const std::vector<T*>> snap;
        std::uint64_t epoch;
        {
            MutexLock lock(mutex_);
            snap = list_;
            if (snap->empty()) return;
            epoch = epoch_;
            passes_.push_back({epoch, std::this_thread::get_id()});
        }
        for (T* s : *snap) f(*s);
        {
            MutexLock lock(mutex_);
            auto self = std::this_thread::get_id();
            auto it = std::find_if(passes_.begin(), passes_.end(),
                                   [&](const Pass& p) { return p.epoch == epoch && p.thread == self; });
            if (it != passes_.end()) passes_.erase(it);
        }
        idle_.notifyAll();
    }

    std::size_t size() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return list_->size();
    }

  private:
    struct Pass {
        std::uint64_t epoch;
        std::thread::id thread;
    };
    mutable Mutex mutex_;
    CondVar idle_;
    std::shared_ptr<const std::vector<T*>> list_ GUARDED_BY(mutex_) = std::make_shared<std::vector<T*>>();
    std::uint64_t epoch_ GUARDED_BY(mutex_) = 0;
    std::vector<Pass> passes_ GUARDED_BY(mutex_);
};

// Serialises the calls of one handle without holding a lock while its callbacks run, and lets a
// close wait for a running call so that no callback follows it.
class CallGate {
  public:
    enum class Entry { Ok, Closed, Reentry };

    // Waits until no other thread is inside. Re-entry from the thread inside is refused (the handle's
    // state is in use by the outer call).
    Entry enter() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        const auto self = std::this_thread::get_id();
        if (closed_.load(std::memory_order_relaxed)) return Entry::Closed;
        if (busy_ && owner_ == self) return Entry::Reentry;
        while (busy_ && !closed_.load(std::memory_order_relaxed)) cv_.wait(lock);
        if (closed_.load(std::memory_order_relaxed)) return Entry::Closed;
        busy_ = true;
        owner_ = self;
        return Entry::Ok;
    }

    void leave() EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            busy_ = false;
            owner_ = std::thread::id();
        }
        cv_.notifyAll();
    }

    // No call enters after this; waits for a running call unless it is the caller's own (a close
    // from inside a callback), in which case the running call stops before its next callback.
    void close() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        closed_.store(true, std::memory_order_release);
        cv_.notifyAll();
        if (busy_ && owner_ == std::this_thread::get_id()) return;
        while (busy_) cv_.wait(lock);
    }

    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // Runs f while no call of another thread is inside (f must not block). False when closed.
    template <class F>
    bool exclusive(F&& f) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (closed_.load(std::memory_order_relaxed)) return false;
        if (!(busy_ && owner_ == std::this_thread::get_id())) {
            while (busy_ && !closed_.load(std::memory_order_relaxed)) cv_.wait(lock);
            if (closed_.load(std::memory_order_relaxed)) return false;
        }
        f();
        return true;
    }

  private:
    Mutex mutex_;
    CondVar cv_;
    bool busy_ GUARDED_BY(mutex_) = false;
    std::thread::id owner_ GUARDED_BY(mutex_);
    std::atomic<bool> closed_{false};
};

}  // namespace platform

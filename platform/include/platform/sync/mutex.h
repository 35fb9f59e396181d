#pragma once
// The mutex every component uses: a std::mutex the thread-safety analysis knows, a scoped lock, and a
// condition variable that waits on that lock. Members a mutex protects say GUARDED_BY(mutex_);
// functions that expect it held say REQUIRES(mutex_).

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/sync/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool tryLock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // Tells the analysis that the caller holds this mutex where it cannot see it (a callback that
    // runs under it).
    void assertHeld() const ASSERT_CAPABILITY(this) {}

  private:
    friend class CondVar;
    std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) m_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Early release and re-acquire inside the scope (calling out without the lock).
    void unlock() RELEASE() {
        m_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        m_.lock();
        held_ = true;
    }

  private:
    friend class CondVar;
    Mutex& m_;
    bool held_ = true;
};

// Waits release the lock and hold it again on return. Callers loop on their own condition, so the
// analysis sees every guarded read happen under the lock:
//     while (!ready_) cv_.wait(lock);
class CondVar {
  public:
    void wait(MutexLock& lock) {
        std::unique_lock<std::mutex> u(lock.m_.m_, std::adopt_lock);
        cv_.wait(u);
        u.release();
    }
    // False when the time ran out.
    template <class Clock, class Duration>
    bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& t) {
        std::unique_lock<std::mutex> u(lock.m_.m_, std::adopt_lock);
        const bool woke = cv_.wait_until(u, t) == std::cv_status::no_timeout;
        u.release();
        return woke;
    }
    template <class Rep, class Period>
    bool waitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
        return waitUntil(lock, std::chrono::steady_clock::now() + d);
    }
    void notifyOne() { cv_.notify_one(); }
    void notifyAll() { cv_.notify_all(); }

  private:
    std::condition_variable cv_;
};

}  // namespace platform

#pragma once
// Time-outs, waits and the calling thread's id. Every time-out runs on the steady clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Milliseconds of the steady clock since an arbitrary start; only differences mean anything.
std::int64_t steadyMs();

// Milliseconds of the steady clock since this process started.
std::int64_t processMs();

// A point in time after which a wait gives up.
class Deadline {
  public:
    explicit Deadline(SteadyClock::duration d) : end_(SteadyClock::now() + d) {}
    bool expired() const { return SteadyClock::now() >= end_; }
    SteadyClock::duration left() const {
        auto l = end_ - SteadyClock::now();
        return l.count() > 0 ? l : SteadyClock::duration::zero();
    }
    SteadyClock::time_point at() const { return end_; }

  private:
    SteadyClock::time_point end_;
};

// A component's stop flag with the condition variable its thread waits on: every wait wakes at
// once on stop and on notify, so a period is the longest idle wait, never a pace.
class StopSignal {
  public:
    // Waits up to `period`; returns true when stop was requested.
    bool waitFor(SteadyClock::duration period);

    // Waits up to `period` or until `wake()` is true (checked under the lock); returns true when stopped.
    template <class Pred>
    bool waitFor(SteadyClock::duration period, Pred wake) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, period, [&] { return stop_ || wake(); });
        return stop_;
    }

    void stop();
    void reset();
    bool stopped() const;
    // Wakes a waiting thread without stopping it (new work).
    void notify();
    // For state that a waiter's predicate reads: change it under this mutex, then notify().
    std::mutex& mutex() { return mutex_; }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
};

// Sleeps where nothing needs to interrupt the wait.
void sleepFor(SteadyClock::duration d);

// Sleeps seconds plus milliseconds; the gateway's plain pause.
void selectSleep(int seconds, int milliseconds);

// The operating system's id of the calling thread.
int getCurrentThreadId();

}  // namespace platform

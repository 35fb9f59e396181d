#pragma once
// Time-outs, waits and the calling thread's id. Every time-out runs on the steady clock.

#include <chrono>
#include <cstdint>

#include "platform/sync/mutex.h"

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
// once on stop and on notify, so a period is the longest idle wait, never a pace. Work queues wake
// their consumers themselves (platform/sync/queue.h); this is for threads that wait on time.
class StopSignal {
  public:
    // Waits up to `period`; returns true when stop was requested.
    bool waitFor(SteadyClock::duration period) EXCLUDES(mutex_);

    // Waits up to `period` or until `wake()` is true; returns true when stopped. `wake` reads state
    // of its own (an atomic): whoever changes it calls notify() afterwards, which cannot be missed.
    template <class Pred>
    bool waitFor(SteadyClock::duration period, Pred wake) EXCLUDES(mutex_) {
        const auto until = SteadyClock::now() + period;
        MutexLock lock(mutex_);
        while (!stop_ && !wake())
            if (!cv_.waitUntil(lock, until)) break;
        return stop_;
    }

    void stop() EXCLUDES(mutex_);
    void reset() EXCLUDES(mutex_);
    bool stopped() const EXCLUDES(mutex_);
    // Wakes a waiting thread without stopping it (new work).
    void notify() EXCLUDES(mutex_);

  private:
    mutable Mutex mutex_;
    CondVar cv_;
    bool stop_ GUARDED_BY(mutex_) = false;
};

// Sleeps where nothing needs to interrupt the wait.
void sleepFor(SteadyClock::duration d);

// Sleeps seconds plus milliseconds; the gateway's plain pause.
void selectSleep(int seconds, int milliseconds);

// The operating system's id of the calling thread.
int getCurrentThreadId();

}  // namespace platform

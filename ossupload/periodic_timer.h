#pragma once
// A thread that runs a task once a period, the first run one period after the start. The wait between
// runs wakes at once when the timer is expired, so Expire returns as soon as the current run ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"
#include "platform/time.h"

class PeriodicTimer {
  public:
    PeriodicTimer() = default;
    ~PeriodicTimer() { Expire(); }
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Starts the thread unless it already runs. A period of 0 or less runs the task back to back.
    void StartTimer(std::int64_t periodMs, std::function<void()> task);
    // Asks the thread to end and waits until it has (from the task itself it only asks).
    void Expire();
    bool expired() const { return expired_.load(); }
    // True once Expire was called; a long task checks it between steps.
    bool stopRequested() const { return stop_.stopped(); }

  private:
    std::atomic<bool> expired_{true};
    std::atomic<std::thread::id> self_{};  // the timer thread, once it runs
    platform::StopSignal stop_;
    platform::Mutex mutex_;  // start and expire
    platform::Thread thread_ GUARDED_BY(mutex_);
};

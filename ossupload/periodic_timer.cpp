/*
 * StartTimer and an Expire from another thread serialise on the mutex, and expired_ tells
 * StartTimer whether a thread is still running.
 */
#include "periodic_timer.h"

#include <chrono>

void PeriodicTimer::StartTimer(std::int64_t periodMs, std::function<void()> task) {
    platform::MutexLock lock(mutex_);
    if (!expired_.load()) return;
    // Joins a thread that ended after a stop asked from inside the task before thread_ is reused.
    if (thread_.joinable()) thread_.join();
    stop_.reset();
    expired_ = false;
    thread_ = platform::Thread([this, periodMs, task = std::move(task)] {
        self_ = std::this_thread::get_id();
        // A negative period is clamped to 0, so each wait returns at once.
        const auto period = std::chrono::milliseconds(periodMs > 0 ? periodMs : 0);
        while (!stop_.waitFor(period)) task();
        expired_ = true;
    });
}

void PeriodicTimer::Expire() {
    // From the task itself only ask: the thread ends after the task returns.
    if (self_.load() == std::this_thread::get_id()) {
        stop_.stop();
        return;
    }
    platform::MutexLock lock(mutex_);
    if (!thread_.joinable()) return;
    stop_.stop();
    thread_.join();
    expired_ = true;
}

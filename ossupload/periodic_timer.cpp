#include "periodic_timer.h"

#include <chrono>

void PeriodicTimer::StartTimer(std::int64_t periodMs, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (!expired_.load()) return;
    if (thread_.joinable()) thread_.join();
    stop_.reset();
    expired_ = false;
    thread_ = std::thread([this, periodMs, task = std::move(task)] {
        const auto period = std::chrono::milliseconds(periodMs > 0 ? periodMs : 0);
        while (!stop_.waitFor(period)) task();
        expired_ = true;
    });
}

void PeriodicTimer::Expire() {
    if (thread_.get_id() == std::this_thread::get_id()) {
        stop_.stop();
        return;
    }
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stop_.stop();
    thread_.join();
    expired_ = true;
}

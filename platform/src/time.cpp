/*
 * Supplies monotonic millisecond clocks, a stoppable waiter, sleeps and the kernel thread id.
 * StopSignal keeps its flag under its mutex, and both stop and notify take that mutex before
 * waking every waiter.
 */
#include "platform/time.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform {
namespace {
// Set during static initialisation, so processMs counts from then rather than from the start of
// main.
const SteadyClock::time_point kProcessStart = SteadyClock::now();
}

std::int64_t steadyMs() {
    return std::chrono::duration_cast<Millis>(SteadyClock::now().time_since_epoch()).count();
}

std::int64_t processMs() {
    return std::chrono::duration_cast<Millis>(SteadyClock::now() - kProcessStart).count();
}

bool StopSignal::waitFor(SteadyClock::duration period) {
    return waitFor(period, [] { return false; });
}

void StopSignal::stop() {
    {
        MutexLock lock(mutex_);
        stop_ = true;
    }
    cv_.notifyAll();
}

void StopSignal::reset() {
    MutexLock lock(mutex_);
    stop_ = false;
}

bool StopSignal::stopped() const {
    MutexLock lock(mutex_);
    return stop_;
}

void StopSignal::notify() {
    // Taking the mutex orders the notify after a waiter's check of its predicate.
    { MutexLock lock(mutex_); }
    cv_.notifyAll();
}

void sleepFor(SteadyClock::duration d) {
    if (d <= SteadyClock::duration::zero()) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // clock_nanosleep returns the error number itself and writes the time still left back into ts,
    // so an interrupted sleep resumes for only the remainder.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void selectSleep(int seconds, int milliseconds) {
    if (seconds < 0) seconds = 0;
    if (milliseconds < 0) milliseconds = 0;
    sleepFor(std::chrono::seconds(seconds) + Millis(milliseconds));
}

int getCurrentThreadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

}  // namespace platform

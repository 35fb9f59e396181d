#pragma once
// Keeps a repeating log line (a drop, a per-datagram error) to one line per interval and counts the
// lines held back, so the next written line can say how many there were.

#include <chrono>
#include <cstdint>

#include "platform/sync/mutex.h"

namespace platform {

class LogThrottle {
  public:
    explicit LogThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(5))
        : interval_(interval) {}

    // True when a line may be written now; `held` is then the number of lines held back since the
    // last written one. False (and counted) otherwise.
    bool allow(std::uint64_t& held) EXCLUDES(mutex_) {
        const auto now = std::chrono::steady_clock::now();
        MutexLock lock(mutex_);
        if (started_ && now < next_) {
            ++held_;
            return false;
        }
        started_ = true;
        next_ = now + interval_;
        held = held_;
        held_ = 0;
        return true;
    }

  private:
    Mutex mutex_;
    const std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point next_ GUARDED_BY(mutex_){};
    bool started_ GUARDED_BY(mutex_) = false;
    std::uint64_t held_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform

// Writes a line through `LOG` (ZV_LOG_INFO or ZV_LOG_ERROR) at most once per the throttle's interval.
// The format's last conversion must be %llu: it receives the number of lines held back before this one.
//     ZV_LOG_THROTTLED(dropLog_, ZV_LOG_ERROR, "queue full, %zu dropped (%llu more held back)", n);
#define ZV_LOG_THROTTLED(throttle, LOG, fmt, ...)                                                         \
    do {                                                                                                  \
        std::uint64_t zvHeld_ = 0;                                                                        \
        if ((throttle).allow(zvHeld_)) LOG(fmt, ##__VA_ARGS__, static_cast<unsigned long long>(zvHeld_)); \
    } while (0)

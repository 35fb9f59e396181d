#pragma once
// Keeps a repeating log line (a drop, a per-datagram error) to one line per interval, and counts the
// lines held back so the next written line can say how many there were.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace zvmg {

class LogThrottle {
  public:
    explicit LogThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(5))
        : interval_(interval) {}

    // True when a line may be written now; `held` is then the number of lines held back since the
    // last written one. False (and counted) otherwise.
    bool allow(std::uint64_t& held) {
        auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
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
    std::mutex mutex_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point next_{};
    bool started_ = false;
    std::uint64_t held_ = 0;
};

}  // namespace zvmg

#pragma once
// Every thread the project starts: a std::thread whose body first gets the crash handler's alternate
// signal stack (so a stack overflow on it still writes a dump), and which is joined on destruction.

#include <system_error>
#include <thread>
#include <utility>

#include "platform/crash.h"

namespace platform {

class Thread {
  public:
    Thread() = default;
    template <class F>
    explicit Thread(F&& body)
        : t_([f = std::forward<F>(body)]() mutable {
              installThreadAltStack();
              f();
          }) {}
    Thread(Thread&&) = default;
    Thread& operator=(Thread&& o) noexcept {
        join();
        t_ = std::move(o.t_);
        return *this;
    }
    ~Thread() { join(); }

    bool joinable() const { return t_.joinable(); }
    // Joins unless called from the thread itself (then it is detached: its owner is going away from
    // inside it).
    void join() {
        if (!t_.joinable()) return;
        if (t_.get_id() == std::this_thread::get_id())
            t_.detach();
        else
            t_.join();
    }
    std::thread::id id() const { return t_.get_id(); }

  private:
    std::thread t_;
};

// A thread nobody joins, for a call that cannot be interrupted and that a stop must not wait for (a name
// look-up). The body must own everything it touches (shared state, no pointer to its starter). False
// when no thread could be started (the thread limit): the body did not run, and the caller carries on.
template <class F>
bool startDetached(F&& body) noexcept {
    try {
        std::thread([f = std::forward<F>(body)]() mutable {
            installThreadAltStack();
            f();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace platform

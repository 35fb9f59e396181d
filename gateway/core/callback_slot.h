#pragma once
// The receiver a transport calls back, changeable while the transport runs: once `set` returns, no call
// to the previous receiver is still running (unless `set` is called from inside that call). No lock is
// held during a call.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zvmg {

template <class T>
class CallbackSlot {
  public:
    void set(T* target) {
        std::unique_lock lock(mutex_);
        target_ = target;
        if (calls_ > 0 && caller_ == std::this_thread::get_id()) return;
        idle_.wait(lock, [&] { return calls_ == 0; });
    }

    // Calls `f(target)` when a target is set; false when none is.
    template <class F>
    bool call(F&& f) {
        T* target;
        {
            std::lock_guard lock(mutex_);
            target = target_;
            if (!target) return false;
            ++calls_;
            caller_ = std::this_thread::get_id();
        }
        f(*target);
        {
            std::lock_guard lock(mutex_);
            --calls_;
        }
        idle_.notify_all();
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    T* target_ = nullptr;
    int calls_ = 0;
    std::thread::id caller_;
};

}  // namespace zvmg

#pragma once
// A small fixed set of GLib main loops that run every ICE session of the process. Each loop has its
// own GMainContext (its thread's default context) and thread; a session lives on one loop for its
// whole life, so libnice's timers, signals and receive callbacks of a session all run on that thread.
// The loops run for the rest of the process.

#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"

namespace holepunch {

class Loop {
  public:
    explicit Loop(int index);
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    GMainContext* context() const { return ctx_; }
    bool onThisThread() const { return std::this_thread::get_id() == threadId_.load(); }
    // Runs `task` on the loop soon (never inside the caller's call).
    void post(std::function<void()> task) EXCLUDES(tasksMutex_);
    // Runs `task` on the loop and waits for it; at once when called on the loop's own thread.
    void runAndWait(const std::function<void()>& task);

    std::atomic<int> sessions{0};

  private:
    static gboolean runOne(gpointer data);

    platform::Mutex tasksMutex_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(tasksMutex_);
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::atomic<std::thread::id> threadId_{};
    platform::Thread thread_;
};

// The process's loops, made on first use with `threads` loops (1 to 16); later calls keep them.
class LoopPool {
  public:
    static LoopPool& instance(int threads);
    // The loop with the fewest sessions (the lower index on a tie); its count is raised.
    Loop& acquire();
    void release(Loop& loop);
    int size() const { return static_cast<int>(loops_.size()); }
    // True when the calling thread is one of the loops.
    bool onLoopThread() const;

  private:
    explicit LoopPool(int threads);
    std::vector<std::unique_ptr<Loop>> loops_;  // fixed once made
    platform::Mutex chooseMutex_;
};

}  // namespace holepunch

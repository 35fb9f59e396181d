#pragma once
// A small fixed set of libevent loops shared by sockets and timers that need no thread of their own
// (the local viewers' sockets and heartbeat checks): one thread and event base each, made on first use
// and run for the rest of the process. Events are added and removed from any thread; removing one whose
// callback runs on another thread waits for that callback to end.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"

struct event_base;

namespace zvmg {

class EventLoop {
  public:
    explicit EventLoop(int index);
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    event_base* base() const { return base_; }
    bool onThisThread() const { return std::this_thread::get_id() == threadId_.load(); }

    // One of the process's shared loops, taken in turn.
    static EventLoop& shared();
    // Threads of the shared loops (made on first use); the number does not grow with their users.
    static int sharedThreadCount();

  private:
    event_base* base_ = nullptr;
    std::atomic<std::thread::id> threadId_{};
    platform::Thread thread_;
};

}  // namespace zvmg

#include "core/transport/event_loop.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <pthread.h>

#include <cstdlib>
#include <string>

#include "platform/log.h"
#include "platform/time.h"

namespace zvmg {
namespace {

// Two loops: receive work of local viewers is only heartbeats (and a talk's audio), so two threads
// keep a slow receiver on one loop from holding up every viewer.
constexpr int kSharedLoops = 2;

struct Pool {
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::atomic<unsigned> next{0};
};

Pool& pool() {
    // Never destroyed: sockets on the loops may outlive static destruction order.
    static Pool* p = [] {
        auto* made = new Pool;
        for (int i = 0; i < kSharedLoops; ++i) made->loops.push_back(std::make_unique<EventLoop>(i));
        return made;
    }();
    return *p;
}

}  // namespace

EventLoop::EventLoop(int index) {
    // Locking must be on before the base is made, so that other threads may add and remove events.
    static const int threadsOn = evthread_use_pthreads();
    (void)threadsOn;
    base_ = event_base_new();
    if (!base_) {
        ZV_LOG_ERROR("shared event loop %d: event base cannot be created", index);
        std::abort();
    }
    platform::Mutex m;
    platform::CondVar cv;
    bool running = false;
    thread_ = platform::Thread([this, index, &m, &cv, &running] {
        const std::string name = "udp-loop-" + std::to_string(index);
        pthread_setname_np(pthread_self(), name.c_str());
        threadId_ = std::this_thread::get_id();
        ZV_LOG_INFO("shared event loop %d started, thread id %d", index, platform::getCurrentThreadId());
        {
            platform::MutexLock lock(m);
            running = true;
            cv.notifyAll();
        }
        event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
    });
    platform::MutexLock lock(m);
    while (!running) cv.wait(lock);
}

EventLoop& EventLoop::shared() {
    Pool& p = pool();
    return *p.loops[p.next.fetch_add(1, std::memory_order_relaxed) % p.loops.size()];
}

int EventLoop::sharedThreadCount() {
    return static_cast<int>(pool().loops.size());
}

}  // namespace zvmg

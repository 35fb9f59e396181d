#include "loop_pool.h"

#include <pthread.h>

#include <algorithm>
#include <string>

#include "platform/log.h"
#include "platform/time.h"

namespace holepunch {
namespace {

platform::Mutex g_poolMutex;

}  // namespace

Loop::Loop(int index) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    platform::Mutex m;
    platform::CondVar cv;
    bool running = false;
    thread_ = platform::Thread([this, index, &m, &cv, &running] {
        const std::string name = "ice-loop-" + std::to_string(index);
        pthread_setname_np(pthread_self(), name.c_str());
        // The loop's context is the thread's default, so libnice's asynchronous calls finish here.
        g_main_context_push_thread_default(ctx_);
        threadId_ = std::this_thread::get_id();
        ZV_LOG_INFO("ICE loop %d started, thread id %d", index, platform::getCurrentThreadId());
        {
            // Notified under the lock: the waiter's condition variable goes as soon as it sees `running`.
            platform::MutexLock lock(m);
            running = true;
            cv.notifyAll();
        }
        // Runs for the rest of the process: the pool is never destroyed.
        g_main_loop_run(loop_);
    });
    platform::MutexLock lock(m);
    while (!running) cv.wait(lock);
}

void Loop::post(std::function<void()> task) {
    // The task itself goes through our own lock (GLib's hand-over is invisible to the race checker);
    // each idle source runs the oldest task, so tasks run in the order they were posted.
    {
        platform::MutexLock lock(tasksMutex_);
        tasks_.push_back(std::move(task));
    }
    GSource* src = g_idle_source_new();
    g_source_set_callback(src, &Loop::runOne, this, nullptr);
    g_source_attach(src, ctx_);
    g_source_unref(src);
}

gboolean Loop::runOne(gpointer data) {
    auto* self = static_cast<Loop*>(data);
    std::function<void()> task;
    {
        platform::MutexLock lock(self->tasksMutex_);
        if (self->tasks_.empty()) return G_SOURCE_REMOVE;
        task = std::move(self->tasks_.front());
        self->tasks_.pop_front();
    }
    task();
    return G_SOURCE_REMOVE;
}

void Loop::runAndWait(const std::function<void()>& task) {
    if (onThisThread()) {
        task();
        return;
    }
    platform::Mutex m;
    platform::CondVar cv;
    bool done = false;
    post([&] {
        task();
        platform::MutexLock lock(m);
        done = true;
        cv.notifyAll();
    });
    platform::MutexLock lock(m);
    while (!done) cv.wait(lock);
}

LoopPool& LoopPool::instance(int threads) {
    platform::MutexLock lock(g_poolMutex);
    // Never destroyed: the loops serve sessions until the process ends.
    static LoopPool* pool = new LoopPool(std::clamp(threads, 1, 16));
    return *pool;
}

LoopPool::LoopPool(int threads) {
    for (int i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>(i));
}

Loop& LoopPool::acquire() {
    // One choice at a time, so two sessions starting together do not both pick the same loop.
    platform::MutexLock lock(chooseMutex_);
    Loop* best = loops_.front().get();
    for (auto& l : loops_)
        if (l->sessions.load() < best->sessions.load()) best = l.get();
    ++best->sessions;
    return *best;
}

void LoopPool::release(Loop& loop) {
    --loop.sessions;
}

bool LoopPool::onLoopThread() const {
    for (const auto& l : loops_)
        if (l->onThisThread()) return true;
    return false;
}

}  // namespace holepunch

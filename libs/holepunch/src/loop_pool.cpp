#include "loop_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/log.h"
#include "platform/time.h"

namespace holepunch {
namespace {

gboolean runTask(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void freeTask(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

std::mutex g_poolMutex;

}  // namespace

Loop::Loop(int index) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool running = false;
    thread_ = std::thread([this, index, &m, &cv, &running] {
        const std::string name = "ice-loop-" + std::to_string(index);
        pthread_setname_np(pthread_self(), name.c_str());
        // The loop's context is the thread's default, so libnice's asynchronous calls finish here.
        g_main_context_push_thread_default(ctx_);
        threadId_ = std::this_thread::get_id();
        ZV_LOG_INFO("ICE loop %d started, thread id %d", index, platform::getCurrentThreadId());
        {
            std::lock_guard lock(m);
            running = true;
        }
        cv.notify_all();
        g_main_loop_run(loop_);
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return running; });
    // Runs for the rest of the process.
    thread_.detach();
}

void Loop::post(std::function<void()> task, gint priority) {
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, priority);
    g_source_set_callback(src, &runTask, new std::function<void()>(std::move(task)), &freeTask);
    g_source_attach(src, ctx_);
    g_source_unref(src);
}

void Loop::runAndWait(const std::function<void()>& task) {
    if (onThisThread()) {
        task();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post(
        [&] {
            task();
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        },
        G_PRIORITY_HIGH);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

LoopPool& LoopPool::instance(int threads) {
    std::lock_guard lock(g_poolMutex);
    // Never destroyed: the loops serve sessions until the process ends.
    static LoopPool* pool = new LoopPool(std::clamp(threads, 1, 16));
    return *pool;
}

LoopPool::LoopPool(int threads) {
    for (int i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>(i));
}

Loop& LoopPool::acquire() {
    std::lock_guard lock(g_poolMutex);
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

/*
 * Implements per-device message workers. Each MsgDealThread drains its own bounded queue on one
 * thread, either running a task or handing a message to its handler. MsgWorkerPool routes each
 * device id to one of its worker slots. Routing holds the pool's lock only while it picks and
 * registers a worker; the push happens after the lock is released. Workers are held by shared_ptr,
 * so a post already in flight keeps its worker alive after stop has swapped the slots empty.
 */
#include "core/workers/msg_deal_thread.h"

#include <deque>
#include <optional>
#include <system_error>

#include "platform/log.h"
#include "platform/time.h"

namespace zvmg {

MsgDealThread::MsgDealThread() : MsgDealThread(Options{}) {}

MsgDealThread::MsgDealThread(Options options)
    : options_(options),
      queue_({.capacity = options.queueLimit,
              .name = "message worker queue",
              .logInterval = options.logInterval,
              .queueAfterStop = true}) {}

MsgDealThread::~MsgDealThread() {
    stop();
    clearMsg();
}

void MsgDealThread::setType(int type) {
    type_ = type;
}

void MsgDealThread::setHandler(Handler handler) {
    handler_ = std::move(handler);
}

int MsgDealThread::start() {
    platform::MutexLock lock(threadMutex_);
    // A joinable thread means the worker already runs, so a second start creates no second thread.
    if (thread_.joinable()) return 0;
    // Reopens a queue that an earlier stop closed, so the new thread's pop loop waits for items
    // instead of ending at once.
    queue_.restart();
    try {
        thread_ = platform::Thread([this] { dealRecMsg(); });
    } catch (const std::system_error& e) {
        ZV_LOG_ERROR("message worker thread could not be started: %s", e.what());
        return -1;
    }
    return 0;
}

int MsgDealThread::stop() {
    // The queue is stopped first so the worker's pop loop wakes and ends. The thread is moved out
    // under the lock, so join runs without holding threadMutex_, and a repeated stop finds an
    // empty thread.
    queue_.stop();
    platform::Thread t;
    {
        platform::MutexLock lock(threadMutex_);
        t = std::move(thread_);
    }
    // Detached instead when the last owner let go inside a handler; the loop ends after it.
    t.join();
    return 0;
}

int MsgDealThread::push(Item item) {
    // Only Refused maps to kFull; any other push result counts as queued.
    return queue_.push(std::move(item)) == platform::PushResult::Refused ? kFull : kQueued;
}

int MsgDealThread::pushMsg(std::unique_ptr<JsonObject> msg) {
    if (!msg) return kNull;
    return push(Item{std::move(msg), nullptr});
}

int MsgDealThread::pushTask(Task task) {
    if (!task) return kNull;
    return push(Item{nullptr, std::move(task)});
}

std::unique_ptr<JsonObject> MsgDealThread::popMsg() {
    return queue_.withItems([](std::deque<Item>& items) -> std::unique_ptr<JsonObject> {
        // Scans front to back and skips task items, so the oldest message is taken while tasks
        // keep their order: [task, msgA, msgB] returns msgA and leaves [task, msgB].
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (!it->msg) continue;
            std::unique_ptr<JsonObject> msg = std::move(it->msg);
            items.erase(it);
            return msg;
        }
        return nullptr;
    });
}

void MsgDealThread::clearMsg() {
    queue_.clear();
}

std::size_t MsgDealThread::queuedCount() const {
    return queue_.size();
}

void MsgDealThread::addDeviceId(const std::string& deviceId) {
    if (deviceId.empty()) return;
    platform::MutexLock lock(idMutex_);
    deviceIds_.insert(deviceId);
}

bool MsgDealThread::hasDeviceId(const std::string& deviceId) const {
    if (deviceId.empty()) return false;
    platform::MutexLock lock(idMutex_);
    return deviceIds_.count(deviceId) > 0;
}

int MsgDealThread::deviceIdCount() const {
    platform::MutexLock lock(idMutex_);
    return static_cast<int>(deviceIds_.size());
}

void MsgDealThread::dealRecMsg() {
    if (type_ == MSG_TYPE_VIDEO_TALK)
        ZV_LOG_INFO("deal Recv Video Talk Msg, Thrd Id = %u",
                    static_cast<unsigned>(platform::getCurrentThreadId()));
    else
        ZV_LOG_INFO("deal Recv Video Monitor Msg, Thrd Id = %u",
                    static_cast<unsigned>(platform::getCurrentThreadId()));
    // Takes the queue in arrival order and sleeps while it is empty; stop wakes it.
    while (std::optional<Item> item = queue_.pop()) {
        // A task takes precedence over a message. With no handler set, the message is destroyed at
        // the end of the iteration without being handled.
        if (item->task)
            item->task();
        else if (handler_)
            handler_(std::move(item->msg));
    }
}

int MsgWorkerPool::start(int type, MsgDealThread::Handler handler, MsgDealThread::Options options) {
    int rc = 0;
    platform::MutexLock lock(routingMutex_);
    // Filled slots are kept, so a later start only fills slots that a failed start or stop left
    // empty.
    for (auto& slot : workers_) {
        if (slot) continue;
        auto worker = std::make_shared<MsgDealThread>(options);
        worker->setType(type);
        worker->setHandler(handler);
        if (worker->start() != 0) {
            rc = -1;
            continue;
        }
        slot = std::move(worker);
    }
    return rc;
}

int MsgWorkerPool::stop() {
    std::array<std::shared_ptr<MsgDealThread>, kWorkers> workers;
    {
        platform::MutexLock lock(routingMutex_);
        // The swap leaves every slot null, so posts that arrive during shutdown get -1 while the
        // taken workers are stopped.
        workers.swap(workers_);
    }
    // Outside the routing lock: a handler still running may post to the pool while it is joined.
    for (auto& w : workers) {
        if (!w) continue;
        w->stop();
        w->clearMsg();
        w.reset();
    }
    return 0;
}

std::shared_ptr<MsgDealThread> MsgWorkerPool::routeLocked(const std::string& deviceId, int* slot) {
    int best = -1;
    int bestCount = 0;
    for (int i = 0; i < kWorkers; ++i) {
        const auto& w = workers_[static_cast<std::size_t>(i)];
        if (!w) continue;
        // An existing registration wins over load, so a device stays on its worker even when other
        // workers serve fewer devices.
        if (w->hasDeviceId(deviceId)) {
            *slot = i;
            return w;
        }
        int count = w->deviceIdCount();
        // Strict less-than keeps the lowest slot on a tie: with counts 2, 1, 1, slot 1 is chosen
        // and registers the device.
        if (best < 0 || count < bestCount) {
            best = i;
            bestCount = count;
        }
    }
    if (best < 0) return nullptr;
    auto& w = workers_[static_cast<std::size_t>(best)];
    w->addDeviceId(deviceId);
    *slot = best;
    return w;
}

int MsgWorkerPool::route(const std::string& deviceId) {
    if (deviceId.empty()) return -1;
    platform::MutexLock lock(routingMutex_);
    int slot = -1;
    return routeLocked(deviceId, &slot) ? slot : -1;
}

template <class Push>
int MsgWorkerPool::post(const std::string& deviceId, Push push) {
    std::shared_ptr<MsgDealThread> worker;
    int slot = -1;
    {
        platform::MutexLock lock(routingMutex_);
        worker = routeLocked(deviceId, &slot);
    }
    if (!worker) return -1;
    // Any non-zero push result (kFull) becomes -2; a successful push returns the routed slot.
    return push(*worker) == 0 ? slot : -2;
}

int MsgWorkerPool::postMsg(const std::string& deviceId, std::unique_ptr<JsonObject> msg) {
    if (deviceId.empty() || !msg) return -1;
    return post(deviceId, [&](MsgDealThread& w) { return w.pushMsg(std::move(msg)); });
}

int MsgWorkerPool::postTask(const std::string& deviceId, MsgDealThread::Task task) {
    if (deviceId.empty() || !task) return -1;
    return post(deviceId, [&](MsgDealThread& w) { return w.pushTask(std::move(task)); });
}

int MsgWorkerPool::workerCount() {
    platform::MutexLock lock(routingMutex_);
    int n = 0;
    // Each non-null slot adds one through the bool-to-int conversion.
    for (const auto& w : workers_) n += w != nullptr;
    return n;
}

int MsgWorkerPool::deviceIdCount(int slot) {
    if (slot < 0 || slot >= kWorkers) return -1;
    platform::MutexLock lock(routingMutex_);
    const auto& w = workers_[static_cast<std::size_t>(slot)];
    return w ? w->deviceIdCount() : -1;
}

}  // namespace zvmg

#include "core/workers/msg_deal_thread.h"

#include <system_error>

#include "platform/log.h"

namespace zvmg {

MsgDealThread::MsgDealThread() : MsgDealThread(Options{}) {}

MsgDealThread::MsgDealThread(Options options) : options_(options), dropLog_(options.logInterval) {}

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
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable()) return 0;
    stop_.reset();
    try {
        thread_ = std::thread([this] { dealRecMsg(); });
    } catch (const std::system_error& e) {
        ZV_LOG_ERROR("message worker thread could not be started: %s", e.what());
        return -1;
    }
    return 0;
}

int MsgDealThread::stop() {
    stop_.stop();
    std::thread t;
    {
        std::lock_guard lock(threadMutex_);
        t = std::move(thread_);
    }
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // the last owner let go inside a handler; the loop ends after it
        else
            t.join();
    }
    return 0;
}

int MsgDealThread::push(Item item) {
    bool queued = false;
    {
        std::lock_guard lock(stop_.mutex());
        if (queue_.size() < options_.queueLimit) {
            queue_.push_back(std::move(item));
            queued = true;
        }
    }
    if (queued) {
        stop_.notify();
        return 0;
    }
    std::uint64_t total = ++dropped_;
    std::uint64_t held = 0;
    if (dropLog_.allow(held))
        ZV_LOG_ERROR("message worker queue full (%zu), message dropped; %llu dropped in all",
                     options_.queueLimit, static_cast<unsigned long long>(total));
    return -2;
}

int MsgDealThread::pushMsg(std::unique_ptr<JsonObject> msg) {
    if (!msg) return -1;
    return push(Item{std::move(msg), nullptr});
}

int MsgDealThread::pushTask(Task task) {
    if (!task) return -1;
    return push(Item{nullptr, std::move(task)});
}

std::unique_ptr<JsonObject> MsgDealThread::popMsg() {
    std::lock_guard lock(stop_.mutex());
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!it->msg) continue;
        std::unique_ptr<JsonObject> msg = std::move(it->msg);
        queue_.erase(it);
        return msg;
    }
    return nullptr;
}

bool MsgDealThread::popItem(Item* item) {
    std::lock_guard lock(stop_.mutex());
    if (queue_.empty()) return false;
    *item = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void MsgDealThread::clearMsg() {
    std::deque<Item> dropped;
    {
        std::lock_guard lock(stop_.mutex());
        dropped.swap(queue_);
    }
}

std::size_t MsgDealThread::queuedCount() const {
    std::lock_guard lock(stop_.mutex());
    return queue_.size();
}

void MsgDealThread::addDeviceId(const std::string& deviceId) {
    if (deviceId.empty()) return;
    std::lock_guard lock(idMutex_);
    deviceIds_.insert(deviceId);
}

bool MsgDealThread::hasDeviceId(const std::string& deviceId) const {
    if (deviceId.empty()) return false;
    std::lock_guard lock(idMutex_);
    return deviceIds_.count(deviceId) > 0;
}

int MsgDealThread::deviceIdCount() const {
    std::lock_guard lock(idMutex_);
    return static_cast<int>(deviceIds_.size());
}

void MsgDealThread::dealRecMsg() {
    if (type_ == MSG_TYPE_VIDEO_TALK)
        ZV_LOG_INFO("deal Recv Video Talk Msg, Thrd Id = %u",
                    static_cast<unsigned>(platform::getCurrentThreadId()));
    else
        ZV_LOG_INFO("deal Recv Video Monitor Msg, Thrd Id = %u",
                    static_cast<unsigned>(platform::getCurrentThreadId()));
    for (;;) {
        if (stop_.waitFor(options_.idleWait, [&] { return !queue_.empty(); })) return;
        // Drains the queue in arrival order before it waits again.
        Item item;
        while (popItem(&item)) {
            if (item.task)
                item.task();
            else if (handler_)
                handler_(std::move(item.msg));
            item = Item{};
            if (stop_.stopped()) return;
        }
    }
}

int MsgWorkerPool::start(int type, MsgDealThread::Handler handler, MsgDealThread::Options options) {
    int rc = 0;
    std::lock_guard lock(routingMutex_);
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
        std::lock_guard lock(routingMutex_);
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
        if (w->hasDeviceId(deviceId)) {
            *slot = i;
            return w;
        }
        int count = w->deviceIdCount();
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
    std::lock_guard lock(routingMutex_);
    int slot = -1;
    return routeLocked(deviceId, &slot) ? slot : -1;
}

template <class Push>
int MsgWorkerPool::post(const std::string& deviceId, Push push) {
    std::shared_ptr<MsgDealThread> worker;
    int slot = -1;
    {
        std::lock_guard lock(routingMutex_);
        worker = routeLocked(deviceId, &slot);
    }
    if (!worker) return -1;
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
    std::lock_guard lock(routingMutex_);
    int n = 0;
    for (const auto& w : workers_) n += w != nullptr;
    return n;
}

int MsgWorkerPool::deviceIdCount(int slot) {
    if (slot < 0 || slot >= kWorkers) return -1;
    std::lock_guard lock(routingMutex_);
    const auto& w = workers_[static_cast<std::size_t>(slot)];
    return w ? w->deviceIdCount() : -1;
}

}  // namespace zvmg

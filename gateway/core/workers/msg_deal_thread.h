#pragma once
// Message workers of the session managers: each worker has its own queue and thread and serves a set
// of devices, so that all messages of one device are handled in order on one thread. The pool routes a
// device to its worker (least loaded first, and for good once chosen); the live-view and the
// video-talk managers share it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/messages/json_object.h"
#include "platform/sync/mutex.h"
#include "platform/sync/queue.h"
#include "platform/sync/thread.h"

namespace zvmg {

inline constexpr int MSG_TYPE_VIDEO_MONITOR = 6001;
inline constexpr int MSG_TYPE_VIDEO_TALK = 6002;

class MsgDealThread {
  public:
    // Hands one message to the manager; runs on the worker thread and owns the message from then on.
    using Handler = std::function<void(std::unique_ptr<JsonObject>)>;
    // Work of the manager that must run on the device's worker (a camera closed or deleted).
    using Task = std::function<void()>;

    struct Options {
        // Items waiting beyond this are refused (counted and logged).
        std::size_t queueLimit = 1024;
        std::chrono::milliseconds logInterval{5000};
    };

    MsgDealThread();
    explicit MsgDealThread(Options options);
    // stop, then clearMsg.
    ~MsgDealThread();
    MsgDealThread(const MsgDealThread&) = delete;
    MsgDealThread& operator=(const MsgDealThread&) = delete;

    // Before start: MSG_TYPE_VIDEO_MONITOR or MSG_TYPE_VIDEO_TALK (names the thread in the log), and
    // the handler of the messages.
    void setType(int type);
    int type() const { return type_; }
    void setHandler(Handler handler);

    // 0 when the thread runs (also when it already ran); -1 when it could not be started.
    int start();
    // Wakes the thread and waits for it (and a handler that is running) to end; 0. Harmless to repeat.
    // Must not run on the worker thread itself.
    int stop();

    // push results.
    static constexpr int kQueued = 0;
    static constexpr int kNull = -1;
    static constexpr int kFull = -2;

    // kQueued; kNull for null, kFull when the queue is full (the message is deleted). A stopped worker
    // still queues (its items are cleared or handled after a new start).
    int pushMsg(std::unique_ptr<JsonObject> msg);
    int pushTask(Task task);
    // The first queued message, or null; tasks are not returned here.
    std::unique_ptr<JsonObject> popMsg();
    // Deletes every queued item without handling it.
    void clearMsg();
    std::size_t queuedCount() const;
    std::uint64_t droppedCount() const { return queue_.dropped(); }

    // Devices served: an empty id is ignored; a repeated id is counted again.
    void addDeviceId(const std::string& deviceId);
    bool hasDeviceId(const std::string& deviceId) const;
    int deviceIdCount() const;

  private:
    struct Item {
        std::unique_ptr<JsonObject> msg;
        Task task;
    };
    int push(Item item);
    void dealRecMsg();

    const Options options_;
    // Set before start, read by the worker thread.
    int type_ = 0;
    Handler handler_;

    // Stopping it is the worker's stop signal.
    platform::BoundedQueue<Item> queue_;

    platform::Mutex threadMutex_;
    platform::Thread thread_ GUARDED_BY(threadMutex_);

    mutable platform::Mutex idMutex_;
    std::unordered_multiset<std::string> deviceIds_ GUARDED_BY(idMutex_);
};

// A fixed set of workers and the routing of devices to them.
class MsgWorkerPool {
  public:
    static constexpr int kWorkers = 8;

    MsgWorkerPool() = default;
    ~MsgWorkerPool() { stop(); }
    MsgWorkerPool(const MsgWorkerPool&) = delete;
    MsgWorkerPool& operator=(const MsgWorkerPool&) = delete;

    // Creates and starts the workers that are missing, slot 0 first. 0, or -1 when a worker could not
    // be started (the others run).
    int start(int type, MsgDealThread::Handler handler, MsgDealThread::Options options = {});
    // Takes every worker out of its slot and deletes it (its thread stopped, its queue dropped); 0.
    // Must not run on a worker thread.
    int stop();

    // The worker that serves deviceId: the one whose list holds it, else the least loaded (by device
    // count, lower slot on a tie), which registers it. Look-up and registration are one step. -1 when
    // no worker exists; else the slot.
    int route(const std::string& deviceId);
    // Routes and queues. The slot, or -1 for an empty id or no worker, -2 when the worker's queue is
    // full. The message is deleted when it is not queued.
    int postMsg(const std::string& deviceId, std::unique_ptr<JsonObject> msg);
    int postTask(const std::string& deviceId, MsgDealThread::Task task);

    // For tests and the benchmarks.
    int workerCount();
    int deviceIdCount(int slot);

  private:
    std::shared_ptr<MsgDealThread> routeLocked(const std::string& deviceId, int* slot)
        REQUIRES(routingMutex_);
    // Routes, then queues through `push` outside the routing lock.
    template <class Push>
    int post(const std::string& deviceId, Push push) EXCLUDES(routingMutex_);

    platform::Mutex routingMutex_;
    std::array<std::shared_ptr<MsgDealThread>, kWorkers> workers_ GUARDED_BY(routingMutex_);
};

}  // namespace zvmg

#pragma once
// Message workers of the session managers: each worker has its own queue and thread and serves a set
// of devices, so that all messages of one device are handled in order on one thread. The pool routes a
// device to its worker (least loaded first, and for good once chosen); the live-view and the
// video-talk managers share it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/log_throttle.h"
#include "core/messages/json_object.h"
#include "platform/time.h"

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
        // Longest idle wait; a queued item wakes the worker at once.
        std::chrono::milliseconds idleWait{200};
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

    // 0 when queued; -1 for null, -2 when the queue is full (the message is deleted).
    int pushMsg(std::unique_ptr<JsonObject> msg);
    int pushTask(Task task);
    // The first queued message, or null; tasks are not returned here.
    std::unique_ptr<JsonObject> popMsg();
    // Deletes every queued item without handling it.
    void clearMsg();
    std::size_t queuedCount() const;
    std::uint64_t droppedCount() const { return dropped_.load(); }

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
    bool popItem(Item* item);
    void dealRecMsg();

    const Options options_;
    int type_ = 0;
    Handler handler_;

    // The queue lives under the stop signal's mutex, so that an enqueue wakes the waiting thread.
    mutable platform::StopSignal stop_;
    std::deque<Item> queue_;
    std::atomic<std::uint64_t> dropped_{0};
    LogThrottle dropLog_;

    std::mutex threadMutex_;
    std::thread thread_;

    mutable std::mutex idMutex_;
    std::unordered_multiset<std::string> deviceIds_;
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
    // Under routingMutex_.
    std::shared_ptr<MsgDealThread> routeLocked(const std::string& deviceId, int* slot);
    // Routes, then queues through `push` outside the routing lock.
    template <class Push>
    int post(const std::string& deviceId, Push push);

    std::mutex routingMutex_;
    std::array<std::shared_ptr<MsgDealThread>, kWorkers> workers_;
};

}  // namespace zvmg

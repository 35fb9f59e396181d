#pragma once
// One thread for every video talk of the process: every 10 ms it gives each running talk a tick, in
// which the talk sends its next paced 10 ms of device audio and checks its silence watchdog. Talks are
// held weakly; the thread ends by itself after a second without talks and starts again with the next.

#include <chrono>
#include <memory>
#include <vector>

#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"

namespace zvmg {

class ITalkTick {
  public:
    virtual ~ITalkTick() = default;
    virtual void onTick(std::chrono::steady_clock::time_point now) = 0;
};

class TalkTicker {
  public:
    static constexpr std::chrono::milliseconds kPeriod{10};

    // Made on first use, never destroyed (talks may tick while the process exits).
    static TalkTicker& getInstance();

    TalkTicker() = default;
    ~TalkTicker();
    TalkTicker(const TalkTicker&) = delete;
    TalkTicker& operator=(const TalkTicker&) = delete;

    // Ticks `talk` from the next period on; adding it again changes nothing.
    void add(const std::shared_ptr<ITalkTick>& talk) EXCLUDES(mutex_);
    // No tick starts for `talk` after this returns (one running on the ticker thread may still end).
    void remove(const ITalkTick* talk) EXCLUDES(mutex_);
    bool running() EXCLUDES(mutex_);

  private:
    void run() EXCLUDES(mutex_);

    struct Entry {
        const ITalkTick* key;
        std::weak_ptr<ITalkTick> talk;
    };
    platform::Mutex mutex_;
    platform::CondVar wake_;
    std::vector<Entry> talks_ GUARDED_BY(mutex_);
    bool running_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    platform::Thread thread_ GUARDED_BY(mutex_);
};

}  // namespace zvmg

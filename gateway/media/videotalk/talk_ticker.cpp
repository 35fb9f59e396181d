#include "media/videotalk/talk_ticker.h"

#include <algorithm>

namespace zvmg {
namespace {

// Idle time after which the thread ends itself.
constexpr std::chrono::seconds kIdleEnd{1};

}  // namespace

TalkTicker& TalkTicker::getInstance() {
    static TalkTicker* instance = new TalkTicker;
    return *instance;
}

TalkTicker::~TalkTicker() {
    platform::Thread thread;
    {
        platform::MutexLock lock(mutex_);
        stopping_ = true;
        wake_.notifyAll();
        thread = std::move(thread_);
    }
    thread.join();
}

void TalkTicker::add(const std::shared_ptr<ITalkTick>& talk) {
    if (!talk) return;
    platform::MutexLock lock(mutex_);
    const bool known =
        std::any_of(talks_.begin(), talks_.end(), [&](const Entry& e) { return e.key == talk.get(); });
    if (!known) talks_.push_back({talk.get(), talk});
    if (!running_ && !stopping_) {
        running_ = true;
        // An earlier thread that ended itself was detached on its way out.
        thread_ = platform::Thread([this] { run(); });
    }
}

void TalkTicker::remove(const ITalkTick* talk) {
    platform::MutexLock lock(mutex_);
    talks_.erase(std::remove_if(talks_.begin(), talks_.end(), [&](const Entry& e) { return e.key == talk; }),
                 talks_.end());
}

bool TalkTicker::running() {
    platform::MutexLock lock(mutex_);
    return running_;
}

void TalkTicker::run() {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + kPeriod;
    auto busy = Clock::now();
    std::vector<std::shared_ptr<ITalkTick>> due;
    for (;;) {
        {
            platform::MutexLock lock(mutex_);
            while (!stopping_ && Clock::now() < next) wake_.waitUntil(lock, next);
            if (stopping_) {
                running_ = false;
                return;
            }
            const auto now = Clock::now();
            talks_.erase(
                std::remove_if(talks_.begin(), talks_.end(), [](const Entry& e) { return e.talk.expired(); }),
                talks_.end());
            if (!talks_.empty()) busy = now;
            if (now - busy > kIdleEnd) {
                running_ = false;
                // Ends unjoined: detached here (join from the thread itself), so the next add starts a
                // fresh one without waiting.
                thread_.join();
                return;
            }
            for (const Entry& e : talks_)
                if (auto t = e.talk.lock()) due.push_back(std::move(t));
        }
        const auto now = Clock::now();
        for (const auto& t : due) t->onTick(now);
        // May be the last owner of a talk: it goes here, without the lock.
        due.clear();
        next += kPeriod;
        // Far behind (a stalled machine): start counting again rather than tick in a burst.
        if (now > next + 5 * kPeriod) next = now + kPeriod;
    }
}

}  // namespace zvmg

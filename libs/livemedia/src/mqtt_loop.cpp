// The epoll loops of the MQTT clients: a fixed pool, made with the first client and never ended
// (clients may still be released while the process exits).

#include "livemedia/mqtt_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync/callback.h"
#include "platform/sync/mutex.h"

namespace livemedia {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLoops = 2;
constexpr auto kMiscEvery = std::chrono::seconds(1);
constexpr auto kFlushFor = std::chrono::seconds(2);
constexpr int kMaxRetrySeconds = 4;

class Loop;

}  // namespace

class MqttClient {
  public:
    MqttClient(mosquitto* m, Loop* loop) : mosq(m), loop(loop) {}

    mosquitto* const mosq;
    Loop* const loop;
    platform::CallbackSlot<MqttEvents> events;
    // In the loop's kicked list.
    std::atomic<bool> kicked{false};

    // The loop thread's own.
    int fd = -1;
    std::uint32_t mask = 0;
    bool touched = false;
    bool releasing = false;
    Clock::time_point flushUntil{};
    int retrySeconds = 0;
    Clock::time_point retryAt{};
    bool retryDue = false;
};

namespace {

class Loop {
  public:
    Loop() {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
        // A plain thread, and no thread_local of ours on it: the dynamic TLS of the plug-in this library
        // is linked into is what LeakSanitizer cannot walk in a thread still running at exit.
        std::thread t([this] { run(); });
        id_ = t.get_id();
        t.detach();
    }

    bool isCurrent() const { return std::this_thread::get_id() == id_; }

    int load() const { return count_.load(std::memory_order_relaxed); }

    void add(MqttClient* c) EXCLUDES(mutex_) {
        count_.fetch_add(1, std::memory_order_relaxed);
        {
            platform::MutexLock lock(mutex_);
            incoming_.push_back(c);
        }
        wake();
    }

    void kick(MqttClient* c) EXCLUDES(mutex_) {
        if (!c->kicked.exchange(true)) {
            platform::MutexLock lock(mutex_);
            kicked_.push_back(c);
        }
        wake();
    }

    void release(MqttClient* c) EXCLUDES(mutex_) {
        {
            platform::MutexLock lock(mutex_);
            released_.push_back(c);
        }
        wake();
    }

  private:
    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    }

    static void onConnect(mosquitto*, void* obj, int rc) {
        auto* c = static_cast<MqttClient*>(obj);
        if (rc == 0) c->retrySeconds = 0;
        c->events.call([&](MqttEvents& e) { e.onConnect(c, rc); });
    }
    static void onDisconnect(mosquitto*, void* obj, int rc) {
        auto* c = static_cast<MqttClient*>(obj);
        c->events.call([&](MqttEvents& e) { e.onDisconnect(c, rc); });
    }
    static void onMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
        auto* c = static_cast<MqttClient*>(obj);
        c->events.call([&](MqttEvents& e) { e.onMessage(c, msg); });
    }

    void touch(MqttClient* c) {
        if (c->touched) return;
        c->touched = true;
        touched_.push_back(c);
    }

    // Follows the client's socket (libmosquitto closes it on errors and opens a new one on reconnect;
    // a closed descriptor leaves the epoll set by itself) and whether it has something to write.
    void sync(MqttClient* c, Clock::time_point now) {
        c->touched = false;
        const int fd = mosquitto_socket(c->mosq);
        if (fd < 0) {
            c->fd = -1;
            c->mask = 0;
            if (!c->releasing && !c->retryDue) {
                c->retrySeconds = std::clamp(c->retrySeconds * 2, 1, kMaxRetrySeconds);
                c->retryAt = now + std::chrono::seconds(c->retrySeconds);
                c->retryDue = true;
            }
            return;
        }
        const std::uint32_t mask = EPOLLIN | (mosquitto_want_write(c->mosq) ? EPOLLOUT : 0u);
        if (fd == c->fd && mask == c->mask) return;
        epoll_event ev{};
        ev.events = mask;
        ev.data.ptr = c;
        if (fd == c->fd) {
            if (epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
                epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
        } else if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
            epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
        }
        c->fd = fd;
        c->mask = mask;
    }

    void finish(MqttClient* c) {
        const int fd = mosquitto_socket(c->mosq);
        if (fd >= 0) epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        mosquitto_destroy(c->mosq);
        delete c;
        count_.fetch_sub(1, std::memory_order_relaxed);
    }

    void takeRequests(Clock::time_point now) EXCLUDES(mutex_) {
        std::vector<MqttClient*> in, kicked, released;
        {
            platform::MutexLock lock(mutex_);
            in.swap(incoming_);
            kicked.swap(kicked_);
            released.swap(released_);
        }
        for (MqttClient* c : in) {
            mosquitto_user_data_set(c->mosq, c);
            mosquitto_connect_callback_set(c->mosq, onConnect);
            mosquitto_disconnect_callback_set(c->mosq, onDisconnect);
            mosquitto_message_callback_set(c->mosq, onMessage);
            clients_.push_back(c);
            touch(c);
        }
        for (MqttClient* c : kicked) {
            c->kicked.store(false);
            touch(c);
        }
        for (MqttClient* c : released) {
            c->releasing = true;
            c->retryDue = false;
            c->flushUntil = now + kFlushFor;
            touch(c);
        }
    }

    void run() {
        std::array<epoll_event, 256> events{};
        auto nextMisc = Clock::now() + kMiscEvery;
        for (;;) {
            const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 200);
            for (int i = 0; i < n; ++i) {
                auto* c = static_cast<MqttClient*>(events[static_cast<std::size_t>(i)].data.ptr);
                if (!c) {
                    std::uint64_t count;
                    [[maybe_unused]] auto r = read(wake_, &count, sizeof count);
                    continue;
                }
                const std::uint32_t got = events[static_cast<std::size_t>(i)].events;
                if (got & (EPOLLIN | EPOLLERR | EPOLLHUP)) mosquitto_loop_read(c->mosq, 1);
                if ((got & EPOLLOUT) && mosquitto_socket(c->mosq) >= 0) mosquitto_loop_write(c->mosq, 1);
                touch(c);
            }
            auto now = Clock::now();
            takeRequests(now);
            if (now >= nextMisc) {
                nextMisc = now + kMiscEvery;
                for (MqttClient* c : clients_) {
                    if (c->fd >= 0) mosquitto_loop_misc(c->mosq);
                    touch(c);
                }
            }
            for (MqttClient* c : clients_)
                if (c->retryDue && now >= c->retryAt) {
                    c->retryDue = false;
                    mosquitto_reconnect_async(c->mosq);
                    touch(c);
                }
            for (MqttClient* c : touched_) sync(c, now);
            touched_.clear();
            // Released clients leave once their DISCONNECT went out (libmosquitto then closes the
            // socket), when nothing is left to send, or after the flush time.
            auto gone = std::partition(clients_.begin(), clients_.end(), [&](MqttClient* c) {
                return !c->releasing || (c->fd >= 0 && mosquitto_want_write(c->mosq) && now < c->flushUntil);
            });
            for (auto it = gone; it != clients_.end(); ++it) finish(*it);
            clients_.erase(gone, clients_.end());
        }
    }

    int ep_ = -1;
    int wake_ = -1;
    std::thread::id id_;
    std::atomic<int> count_{0};
    platform::Mutex mutex_;
    std::vector<MqttClient*> incoming_ GUARDED_BY(mutex_);
    std::vector<MqttClient*> kicked_ GUARDED_BY(mutex_);
    std::vector<MqttClient*> released_ GUARDED_BY(mutex_);
    // The loop thread's own.
    std::vector<MqttClient*> clients_;
    std::vector<MqttClient*> touched_;
};

std::array<Loop*, kLoops>& loops() {
    static std::once_flag once;
    static std::array<Loop*, kLoops> all{};
    std::call_once(once, [] {
        for (auto& l : all) l = new Loop;
    });
    return all;
}

}  // namespace

namespace mqtt_loop {

MqttClient* adopt(mosquitto* m, MqttEvents* events) {
    // The least loaded loop; never the caller's own, which cannot serve a login it waits for.
    Loop* best = nullptr;
    for (Loop* l : loops())
        if (!l->isCurrent() && (!best || l->load() < best->load())) best = l;
    auto* c = new MqttClient(m, best);
    c->events.set(events);
    best->add(c);
    return c;
}

mosquitto* handle(MqttClient* c) {
    return c ? c->mosq : nullptr;
}

void kick(MqttClient* c) {
    if (c) c->loop->kick(c);
}

void release(MqttClient* c) {
    if (!c) return;
    c->events.set(nullptr);
    c->loop->release(c);
}

bool onLoopThread() {
    for (const Loop* l : loops())
        if (l->isCurrent()) return true;
    return false;
}

}  // namespace mqtt_loop

}  // namespace livemedia

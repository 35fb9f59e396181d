// The epoll loops of the MQTT clients: a fixed pool, made with the first client and never ended
// (clients may still be released while the process exits).

#include "livemedia/mqtt_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/name_lookup.h"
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
    MqttClient(mosquitto* m, Loop* loop, Reconnect to) : mosq(m), loop(loop), to(std::move(to)) {}

    mosquitto* const mosq;
    Loop* const loop;
    const Reconnect to;
    platform::CallbackSlot<MqttEvents> events;
    // In the loop's kicked list.
    std::atomic<bool> kicked{false};

    // The loop thread's own.
    int fd = -1;
    std::uint32_t mask = 0;
    bool touched = false;
    bool releasing = false;
    Clock::time_point flushUntil{};
    // Owner: the first connection, the owner's own attempt. Up: connected. Waiting: for retryAt.
    // Resolving: for the look-up. Trying: addresses[next - 1], until addressUntil.
    enum class Phase { Owner, Up, Waiting, Resolving, Trying } phase = Phase::Owner;
    int retrySeconds = 0;
    Clock::time_point retryAt{};
    // When the last connection or attempt failed: no older answer of the look-up is taken.
    Clock::time_point failedAt{};
    // The attempt's end, and the address's under way.
    Clock::time_point deadline{}, addressUntil{};
    std::optional<platform::NameLookup> lookup;
    std::vector<std::string> addresses;
    std::size_t next = 0;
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
        std::thread t([this] {
            // Named for the operator's thread list (and a test that must know whether loops run).
            pthread_setname_np(pthread_self(), "relay-loop");
            run();
        });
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
        if (rc == 0) {
            c->retrySeconds = 0;
            c->phase = MqttClient::Phase::Up;
        } else {
            // The server answered: its other addresses are not tried this time.
            c->next = c->addresses.size();
        }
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

    // The attempt failed: the next one after 1, 2, 4, 4 ... s.
    static void retryLater(MqttClient* c, Clock::time_point now) {
        c->phase = MqttClient::Phase::Waiting;
        c->lookup.reset();
        c->failedAt = now;
        c->retrySeconds = std::clamp(c->retrySeconds * 2, 1, kMaxRetrySeconds);
        c->retryAt = now + std::chrono::seconds(c->retrySeconds);
    }

    // Before a connect, which closes the client's socket and opens another: the socket leaves the epoll
    // set and is forgotten, so sync registers the new one even when it gets the old one's number (the
    // lowest free, in a busy process often the same). Only a socket still open is taken out: a closed
    // one left by itself, and its number may now be another client's.
    void forget(MqttClient* c) {
        if (c->fd >= 0 && mosquitto_socket(c->mosq) == c->fd) epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
        c->fd = -1;
        c->mask = 0;
    }

    // Starts connecting to the next address with its share of the attempt's time left (in place of the
    // connection to the one before, or of the last attempt's); none left or the time up: the attempt
    // failed.
    void tryNext(MqttClient* c, Clock::time_point now) {
        while (c->next < c->addresses.size() && now < c->deadline) {
            const auto share = (c->deadline - now) / static_cast<int>(c->addresses.size() - c->next);
            const std::string& address = c->addresses[c->next++];
            forget(c);
            if (mosquitto_connect_bind_async(c->mosq, address.c_str(), c->to.port, c->to.keepAliveSeconds,
                                             nullptr) == MOSQ_ERR_SUCCESS) {
                c->phase = MqttClient::Phase::Trying;
                c->addressUntil = now + share;
                touch(c);
                return;
            }
        }
        retryLater(c, now);
        touch(c);
    }

    // A reconnect: the name looked up again, aside (a numeric address is its own answer at once).
    void startAttempt(MqttClient* c, Clock::time_point now) {
        c->deadline = now + c->to.within;
        c->addresses.clear();
        c->next = 0;
        c->lookup = platform::NameCache::process().lookup(c->to.host, SOCK_STREAM, c->failedAt);
        c->phase = MqttClient::Phase::Resolving;
        resolved(c, now);
    }

    // Follows a reconnect's look-up: its addresses once it ended, a failed attempt once time is up.
    void resolved(MqttClient* c, Clock::time_point now) {
        if (c->lookup->ended()) {
            c->addresses = c->lookup->addresses(nullptr);
            c->lookup.reset();
            tryNext(c, now);
        } else if (now >= c->deadline) {
            retryLater(c, now);
        }
    }

    // Reconnect steps that are due.
    void reconnects(Clock::time_point now) {
        for (MqttClient* c : clients_) {
            if (c->releasing) continue;
            switch (c->phase) {
                case MqttClient::Phase::Waiting:
                    if (now >= c->retryAt) startAttempt(c, now);
                    break;
                case MqttClient::Phase::Resolving:
                    resolved(c, now);
                    break;
                case MqttClient::Phase::Trying:
                    // Connected but unanswered, or never connected: the next address. The last one
                    // keeps its connection until the next attempt (an answer then still counts).
                    if (now >= c->addressUntil) tryNext(c, now);
                    break;
                default:
                    break;
            }
        }
    }

    // Follows the client's socket (libmosquitto closes it on errors, and a closed descriptor leaves the
    // epoll set by itself; a new one comes only from tryNext, which forgets the old one first) and
    // whether it has something to write.
    void sync(MqttClient* c, Clock::time_point now) {
        c->touched = false;
        const int fd = mosquitto_socket(c->mosq);
        if (fd < 0) {
            c->fd = -1;
            c->mask = 0;
            if (!c->releasing) {
                if (c->phase == MqttClient::Phase::Up) {
                    retryLater(c, now);
                } else if (c->phase == MqttClient::Phase::Trying) {
                    tryNext(c, now);
                }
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
            c->lookup.reset();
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
            reconnects(now);
            for (std::size_t k = 0; k < touched_.size(); ++k) sync(touched_[k], now);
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

MqttClient* adopt(mosquitto* m, MqttEvents* events, Reconnect to) {
    // The least loaded loop; never the caller's own, which cannot serve a login it waits for.
    Loop* best = nullptr;
    for (Loop* l : loops())
        if (!l->isCurrent() && (!best || l->load() < best->load())) best = l;
    auto* c = new MqttClient(m, best, std::move(to));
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

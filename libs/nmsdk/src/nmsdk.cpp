#include "nmsdk/nmsdk.h"

#include <mosquitto.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/name_lookup.h"
#include "platform/sync/log_throttle.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"

namespace {

struct Pending {
    std::string topic;
    std::string payload;
    int retain;
};

// True on the network thread while it runs one of our callbacks: init and exit cannot be called there
// (exit would have to join the thread it runs on).
thread_local bool t_inCallback = false;

platform::Mutex g_logMutex;
nm_log_func g_logFunc GUARDED_BY(g_logMutex) = nullptr;

void logLine(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logLine(int level, const char* format, ...) {
    nm_log_func f;
    {
        platform::MutexLock lock(g_logMutex);
        f = g_logFunc;
    }
    if (!f) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    if (n >= static_cast<int>(sizeof text)) n = sizeof text - 1;
    f(level, text, n);
}

// One connection: the libmosquitto handle and what must survive its reconnects.
class Session {
  public:
    Session(std::string host, int port, nm_mqtt_connect_callback onConnect,
            nm_mqtt_recv_message_callback onRecv, void* user)
        : host_(std::move(host)), port_(port), onConnect_(onConnect), onRecv_(onRecv), user_(user) {}
    ~Session() {
        stop();
        if (mosq_) mosquitto_destroy(mosq_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int start(const char* clientId, const nmsdk::Timings& t) {
        timings_ = t;
        if (timings_.reconnectMinSeconds == 0) timings_.reconnectMinSeconds = 1;
        if (timings_.reconnectMaxSeconds < timings_.reconnectMinSeconds)
            timings_.reconnectMaxSeconds = timings_.reconnectMinSeconds;
        if (timings_.connectTimeoutSeconds == 0) timings_.connectTimeoutSeconds = 1;
        // With a client id the broker keeps the session (subscriptions and QoS 1 messages) while we are
        // away; without one there is nothing to find it by again.
        mosq_ = mosquitto_new(clientId, clientId == nullptr, this);
        if (!mosq_) return -2;
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Our own network thread runs the loop: other threads' packets wake it instead of writing.
        mosquitto_threaded_set(mosq_, true);
        mosquitto_connect_callback_set(mosq_, &Session::onConnectThunk);
        mosquitto_disconnect_callback_set(mosq_, &Session::onDisconnectThunk);
        mosquitto_message_callback_set(mosq_, &Session::onMessageThunk);
        mosquitto_log_callback_set(mosq_, &Session::onLogThunk);
        // The thread limit reached: the caller hears of it instead of the process ending.
        try {
            thread_ = platform::Thread([this] { run(); });
        } catch (const std::system_error&) {
            return -3;
        }
        return 0;
    }

    // Ends the network thread; the connection is closed with a DISCONNECT when it is up. Never waits
    // for the broker: the thread looks at the stop flag at least every kLoopWaitMs, and a name look-up
    // under way is abandoned.
    void stop() {
        std::shared_ptr<platform::NameLookup> lookup;
        {
            platform::MutexLock lock(mutex_);
            stopping_ = true;
            lookup = lookup_;
        }
        if (lookup) lookup->cancel();
        wake_.notifyAll();
        thread_.join();
    }

    int subscribe(const std::string& topic, int qos) {
        bool online;
        {
            platform::MutexLock lock(mutex_);
            bool known = false;
            for (auto& s : subscriptions_)
                if (s.first == topic) {
                    s.second = qos;
                    known = true;
                }
            if (!known) subscriptions_.emplace_back(topic, qos);
            ++subscriptionsVersion_;
            online = connected_;
        }
        if (!online) return 0;
        int rc = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
        // A connection lost just now: the record makes the subscription at the next connect.
        if (rc == MOSQ_ERR_NO_CONN) return 0;
        return rc == MOSQ_ERR_SUCCESS ? 0 : -3;
    }

    int unsubscribe(const std::string& topic) {
        bool online;
        {
            platform::MutexLock lock(mutex_);
            std::erase_if(subscriptions_, [&](const auto& s) { return s.first == topic; });
            online = connected_;
        }
        if (!online) return 0;
        int rc = mosquitto_unsubscribe(mosq_, nullptr, topic.c_str());
        return rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN ? 0 : -3;
    }

    int publish(const std::string& topic, const char* payload, int len, int qos, int retain) {
        bool full = false;
        unsigned long long dropped = 0;
        {
            platform::MutexLock lock(mutex_);
            if (!connected_) {
                if (qos == 0) return -3;
                if (offline_.size() < nmQueueLimit) {
                    offline_.push_back({topic, std::string(payload, static_cast<std::size_t>(len)), retain});
                    return 0;
                }
                full = true;
                dropped = ++dropped_;
            }
        }
        if (full) {
            ZV_LOG_THROTTLED(
                dropLog_, logError,
                "offline queue full (%zu): publish on %s refused, %llu in all (%llu more held back)",
                nmQueueLimit, topic.c_str(), dropped);
            return -3;
        }
        int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), len, payload, qos, retain != 0);
        if (rc == MOSQ_ERR_SUCCESS) return 0;
        // QoS 1 and 2 are kept by the client itself across a lost connection; QoS 0 is lost.
        if (rc == MOSQ_ERR_NO_CONN) return -3;
        logLine(NM_LOG_ERROR, "publish on %s refused: %s", topic.c_str(), mosquitto_strerror(rc));
        return -4;
    }

  private:
    bool stopping() EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        return stopping_;
    }
    // Waits `seconds` or until stop; false when stopping.
    bool pause(unsigned int seconds) EXCLUDES(mutex_) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        platform::MutexLock lock(mutex_);
        while (!stopping_)
            if (!wake_.waitUntil(lock, until)) break;
        return !stopping_;
    }

    // Connects, runs the connection, and after a refusal or a loss tries again with a back-off that
    // doubles from the shortest to the longest delay (back to the shortest after a connection).
    void run() {
        unsigned int delay = timings_.reconnectMinSeconds;
        bool failureReported = false;
        while (!stopping()) {
            std::string why;
            if (attempt(&why)) {
                delay = timings_.reconnectMinSeconds;
                failureReported = true;  // the loss was reported by the disconnect callback
            } else if (stopping()) {
                return;
            } else if (!failureReported) {
                // One report per streak of failed attempts.
                failureReported = true;
                logLine(NM_LOG_INFO, "connection to %s:%d failed (%s); retrying every %u to %u s",
                        host_.c_str(), port_, why.c_str(), timings_.reconnectMinSeconds,
                        timings_.reconnectMaxSeconds);
                CallbackScope scope;
                if (onConnect_) onConnect_(1, user_);
            }
            if (!pause(delay)) return;
            delay = std::min(delay * 2, timings_.reconnectMaxSeconds);
        }
    }

    // One connection attempt and, once the broker accepted it, the connection until it is lost or
    // stop. Every address of the broker's name is tried in the resolver's order until one is up, all
    // within the connect time-out: each gets an equal share of the time left, so one that does not
    // answer leaves time for the next. Nothing here blocks: the name look-up runs aside, the TCP connect
    // is non-blocking. True when a connection was up.
    bool attempt(std::string* why) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(timings_.connectTimeoutSeconds);
        const std::vector<std::string> addresses = resolve(deadline, why);
        std::string failures;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            const bool last = i + 1 == addresses.size();
            const auto until =
                last ? deadline : now + (deadline - now) / static_cast<long>(addresses.size() - i);
            std::string failure;
            switch (connectTo(addresses[i], until, last, &failure)) {
                case Outcome::WasUp:
                    return true;
                case Outcome::Stopped:
                    return false;
                case Outcome::Failed:
                    break;
            }
            // With one address its failure says it all; with several, each one's.
            if (addresses.size() == 1) {
                failures = failure;
            } else {
                if (!failures.empty()) failures += "; ";
                failures += addresses[i] + ": " + failure;
            }
        }
        if (!addresses.empty())
            *why = failures.empty()
                       ? "no answer within " + std::to_string(timings_.connectTimeoutSeconds) + " s"
                       : failures;
        return false;
    }

    enum class Outcome { WasUp, Failed, Stopped };

    // The TCP connect to one address, the CONNACK before `until` and, once the broker accepted, the
    // connection until it is lost or stop. `last`: the attempt's last address, whose time is what is
    // left of the connect time-out.
    Outcome connectTo(const std::string& address, std::chrono::steady_clock::time_point until, bool last,
                      std::string* why) {
        const auto given = until - std::chrono::steady_clock::now();
        int rc =
            mosquitto_connect_bind_async(mosq_, address.c_str(), port_, timings_.keepaliveSeconds, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            return Outcome::Failed;
        }
        bool timedOut = false;
        // CONNACK, traffic and the loss of the connection are handled inside the loop.
        while (!stopping() && (rc = mosquitto_loop(mosq_, kLoopWaitMs, 1)) == MOSQ_ERR_SUCCESS) {
            if (!up() && std::chrono::steady_clock::now() >= until) {
                timedOut = true;
                break;
            }
        }
        if (stopping()) {
            if (up()) {
                mosquitto_disconnect(mosq_);
                mosquitto_loop(mosq_, kLoopWaitMs, 1);
            }
            return Outcome::Stopped;
        }
        platform::MutexLock lock(mutex_);
        const bool wasUp = everUp_;
        everUp_ = false;
        if (timedOut)
            *why = last ? "no answer within " + std::to_string(timings_.connectTimeoutSeconds) + " s"
                        : "no answer within " +
                              std::to_string(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(given).count()) +
                              " ms";
        else if (!refusal_.empty())
            *why = "refused: " + refusal_;
        else
            *why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        refusal_.clear();
        return wasUp ? Outcome::WasUp : Outcome::Failed;
    }

    bool up() EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        return everUp_;
    }

    // The broker's numeric addresses in the resolver's order; none (and why) when the look-up failed
    // (also for want of a thread to run it), did not end before `deadline` (it goes on and the next
    // attempt waits for it again) or stop came.
    std::vector<std::string> resolve(std::chrono::steady_clock::time_point deadline, std::string* why)
        EXCLUDES(mutex_) {
        if (platform::isNumericAddress(host_)) return {host_};
        std::shared_ptr<platform::NameLookup> lookup;
        {
            platform::MutexLock lock(mutex_);
            if (stopping_) return {};
            if (!lookup_) lookup_ = std::make_shared<platform::NameLookup>(host_, SOCK_STREAM);
            lookup = lookup_;
        }
        if (!lookup->wait(deadline)) {
            *why = "name look-up took longer than " + std::to_string(timings_.connectTimeoutSeconds) + " s";
            return {};
        }
        {
            platform::MutexLock lock(mutex_);
            lookup_.reset();
        }
        return lookup->addresses(why);
    }

  private:
    template <class... A>
    static void logError(const char* format, A... args) {
        logLine(NM_LOG_ERROR, format, args...);
    }

    struct CallbackScope {
        CallbackScope() { t_inCallback = true; }
        ~CallbackScope() { t_inCallback = false; }
    };

    void onConnect(int rc) {
        if (rc != 0) {
            // Reported by run, once per streak of failed attempts.
            platform::MutexLock lock(mutex_);
            refusal_ = mosquitto_connack_string(rc);
            return;
        }
        std::size_t subscribed = 0, sent = 0;
        unsigned long long madeVersion = 0;
        bool first = true;
        // Until connected_ is set, publishes of other threads join the offline queue, so whatever was
        // queued goes out first and in order. Subscriptions first, so an answer to a queued request
        // finds its topic subscribed.
        for (;;) {
            std::vector<std::pair<std::string, int>> subscriptions;
            std::deque<Pending> queued;
            {
                platform::MutexLock lock(mutex_);
                everUp_ = true;
                if (!first && offline_.empty() && subscriptionsVersion_ == madeVersion) {
                    connected_ = true;
                    break;
                }
                if (first || subscriptionsVersion_ != madeVersion) subscriptions = subscriptions_;
                madeVersion = subscriptionsVersion_;
                queued.swap(offline_);
            }
            first = false;
            for (const auto& [topic, qos] : subscriptions)
                mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
            for (const auto& p : queued)
                mosquitto_publish(mosq_, nullptr, p.topic.c_str(), static_cast<int>(p.payload.size()),
                                  p.payload.data(), 1, p.retain != 0);
            subscribed = std::max(subscribed, subscriptions.size());
            sent += queued.size();
        }
        logLine(NM_LOG_INFO, "connected to %s:%d; %zu subscriptions made again, %zu queued messages sent",
                host_.c_str(), port_, subscribed, sent);
        if (onConnect_) onConnect_(0, user_);
    }

    void onDisconnect(int rc) {
        bool stopping, wasConnected;
        {
            platform::MutexLock lock(mutex_);
            wasConnected = everUp_;
            connected_ = false;
            stopping = stopping_;
        }
        // An attempt that never got a CONNACK is reported by run.
        if (stopping || !wasConnected) return;
        logLine(NM_LOG_INFO, "connection to %s:%d lost (%s); reconnecting", host_.c_str(), port_,
                mosquitto_strerror(rc));
        if (onConnect_) onConnect_(1, user_);
    }

    void onMessage(const mosquitto_message* m) {
        if (!onRecv_ || !m || !m->topic) return;
        // Our own copy guarantees the NUL after the payload whatever the client did.
        std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
        onRecv_(m->topic, payload.c_str(), m->payloadlen, m->qos, m->retain ? 1 : 0,
                static_cast<unsigned int>(m->mid), 0, nullptr, user_);
    }

    static void onConnectThunk(mosquitto*, void* obj, int rc) {
        CallbackScope scope;
        static_cast<Session*>(obj)->onConnect(rc);
    }
    static void onDisconnectThunk(mosquitto*, void* obj, int rc) {
        CallbackScope scope;
        static_cast<Session*>(obj)->onDisconnect(rc);
    }
    static void onMessageThunk(mosquitto*, void* obj, const mosquitto_message* m) {
        CallbackScope scope;
        static_cast<Session*>(obj)->onMessage(m);
    }
    static void onLogThunk(mosquitto*, void*, int level, const char* text) {
        // Packet traces (every PINGREQ) are left out.
        if (!text || level == MOSQ_LOG_DEBUG) return;
        CallbackScope scope;
        logLine(level == MOSQ_LOG_ERR ? NM_LOG_ERROR : NM_LOG_INFO, "%s", text);
    }

    const std::string host_;
    const int port_;
    const nm_mqtt_connect_callback onConnect_;
    const nm_mqtt_recv_message_callback onRecv_;
    void* const user_;
    static constexpr int kLoopWaitMs = 100;

    nmsdk::Timings timings_;
    mosquitto* mosq_ = nullptr;
    platform::Thread thread_;

    platform::Mutex mutex_;
    platform::CondVar wake_;
    bool everUp_ GUARDED_BY(mutex_) = false;
    bool connected_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::pair<std::string, int>> subscriptions_ GUARDED_BY(mutex_);
    // Counts changes of subscriptions_, so a connect sees one made while it replays them.
    unsigned long long subscriptionsVersion_ GUARDED_BY(mutex_) = 0;
    // The broker's refusal of the current attempt, for run's report.
    std::string refusal_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::NameLookup> lookup_ GUARDED_BY(mutex_);
    std::deque<Pending> offline_ GUARDED_BY(mutex_);
    unsigned long long dropped_ GUARDED_BY(mutex_) = 0;
    platform::LogThrottle dropLog_;
};

// init and exit are serialised; the session is shared so that a publish racing an exit finishes on a
// handle that is still alive.
platform::Mutex g_lifeMutex;
platform::Mutex g_sessionMutex ACQUIRED_AFTER(g_lifeMutex);
std::shared_ptr<Session> g_session GUARDED_BY(g_sessionMutex);
nmsdk::Timings g_timings GUARDED_BY(g_sessionMutex);

std::shared_ptr<Session> session() {
    platform::MutexLock lock(g_sessionMutex);
    return g_session;
}

void exitLocked() REQUIRES(g_lifeMutex) {
    std::shared_ptr<Session> s;
    {
        platform::MutexLock lock(g_sessionMutex);
        s.swap(g_session);
    }
    if (s) s->stop();
}

bool validQos(int qos) {
    return qos >= 0 && qos <= 2;
}

}  // namespace

namespace nmsdk {

void setTimings(const Timings& t) {
    platform::MutexLock lock(g_sessionMutex);
    g_timings = t;
}

}  // namespace nmsdk

extern "C" {

int nm_set_log_func(nm_log_func func) {
    platform::MutexLock lock(g_logMutex);
    g_logFunc = func;
    return 0;
}

int nm_mqtt_init(const char* host, int port, const char* clientId, int reserved,
                 nm_mqtt_connect_callback connectCallback, nm_mqtt_recv_message_callback recvCallback,
                 void* user) {
    if (!host || !*host || port <= 0 || port > 65535 || reserved != 0 || t_inCallback) return -1;
    static std::once_flag libInit;
    std::call_once(libInit, [] { mosquitto_lib_init(); });

    platform::MutexLock life(g_lifeMutex);
    exitLocked();
    nmsdk::Timings timings;
    {
        platform::MutexLock lock(g_sessionMutex);
        timings = g_timings;
    }
    auto s = std::make_shared<Session>(host, port, connectCallback, recvCallback, user);
    int rc = s->start(clientId && *clientId ? clientId : nullptr, timings);
    if (rc != 0) return rc;
    platform::MutexLock lock(g_sessionMutex);
    g_session = std::move(s);
    return 0;
}

int nm_mqtt_subscribe(const char* topic, int qos) {
    if (!topic || !*topic || !validQos(qos)) return -1;
    std::shared_ptr<Session> s = session();
    return s ? s->subscribe(topic, qos) : -2;
}

int nm_mqtt_unsubscribe(const char* topic) {
    if (!topic || !*topic) return -1;
    std::shared_ptr<Session> s = session();
    return s ? s->unsubscribe(topic) : -2;
}

int nm_mqtt_publish(const char* topic, const char* payload, int len, int qos, int retain, unsigned int, int,
                    const char*) {
    if (!topic || !*topic || len < 0 || (len > 0 && !payload) || !validQos(qos)) return -1;
    std::shared_ptr<Session> s = session();
    return s ? s->publish(topic, payload ? payload : "", len, qos, retain) : -2;
}

int nm_mqtt_exit(void) {
    if (t_inCallback) return -1;
    platform::MutexLock life(g_lifeMutex);
    exitLocked();
    return 0;
}

}  // extern "C"

/*
 * Resolves host names to numeric address strings on a detached thread, so callers can wait against
 * a deadline instead of blocking inside getaddrinfo. A NameLookup handle pairs a shared State,
 * filled once through finish() and read under its mutex, with a Cancel flag of its own. Cancelling
 * one handle ends only that handle's waits; the look-up itself runs on. NameCache keeps one
 * look-up per host and socket type, gives each caller its own share() handle, and drops entries
 * that failed or outlived keep_. Numeric addresses skip both the thread and the cache.
 */
#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"

namespace platform {

struct NameLookup::State {
    Mutex mutex;
    CondVar cv;
    bool done GUARDED_BY(mutex) = false;
    std::vector<std::string> addresses GUARDED_BY(mutex);
    std::string why GUARDED_BY(mutex);

    // Fields are set under the lock and the notify comes after it is released; waiters re-check
    // done under the mutex, so no wake-up is lost.
    void finish(std::vector<std::string> found, std::string failure) EXCLUDES(mutex) {
        {
            MutexLock lock(mutex);
            done = true;
            addresses = std::move(found);
            why = std::move(failure);
        }
        cv.notifyAll();
    }
};

// A handle's own cancel; checked under the look-up's mutex so a cancel never slips past a waiter.
struct NameLookup::Cancel {
    // Only cancel() sets this, and nothing clears it, so a later wait() on a cancelled handle
    // returns at once.
    bool cancelled = false;
};

bool isNumericAddress(const std::string& host) {
    unsigned char probe[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), probe) == 1 || inet_pton(AF_INET6, host.c_str(), probe) == 1;
}

NameLookup::NameLookup(std::shared_ptr<State> state, std::shared_ptr<Cancel> cancel)
    : state_(std::move(state)), cancel_(std::move(cancel)) {}

NameLookup::NameLookup(std::string host, int socktype)
    : state_(std::make_shared<State>()), cancel_(std::make_shared<Cancel>()) {
    if (isNumericAddress(host)) {
        state_->finish({host}, {});
        return;
    }
    // The lambda holds its own copy of the shared State, so a look-up whose handles are all gone
    // still has somewhere to finish.
    const bool started = startDetached([s = state_, host = std::move(host), socktype] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = socktype;
        addrinfo* res = nullptr;
        const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        std::vector<std::string> found;
        // When rc is nonzero the loop starts at null and finds nothing.
        for (const addrinfo* a = rc == 0 ? res : nullptr; a; a = a->ai_next) {
            char text[NI_MAXHOST];
            if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
                continue;
            // The same address can come back once per socket type or protocol; it is kept once, in
            // first-seen order.
            if (std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
        }
        if (res) freeaddrinfo(res);
        std::string why;
        // why stays empty only on success with at least one address.
        if (rc != 0)
            why = std::string("name look-up failed: ") + gai_strerror(rc);
        else if (found.empty())
            why = "name look-up failed: no usable address";
        s->finish(std::move(found), std::move(why));
    });
    if (!started) state_->finish({}, std::string("no thread for the name look-up: ") + std::strerror(EAGAIN));
}

bool NameLookup::wait(std::chrono::steady_clock::time_point until) {
    MutexLock lock(state_->mutex);
    // Returns true only once the look-up has ended. A deadline or a cancel returns false, and the
    // look-up carries on.
    while (!state_->done && !cancel_->cancelled)
        if (!state_->cv.waitUntil(lock, until)) break;
    return state_->done;
}

void NameLookup::cancel() {
    {
        MutexLock lock(state_->mutex);
        cancel_->cancelled = true;
    }
    state_->cv.notifyAll();
}

// Same State, fresh Cancel: a cancel by one holder never stops another holder's wait.
NameLookup NameLookup::share() const {
    return NameLookup(state_, std::make_shared<Cancel>());
}

bool NameLookup::ended() const {
    MutexLock lock(state_->mutex);
    return state_->done;
}

std::vector<std::string> NameLookup::addresses(std::string* why) const {
    MutexLock lock(state_->mutex);
    if (why) *why = state_->done ? state_->why : "name look-up not ended";
    return state_->done ? state_->addresses : std::vector<std::string>{};
}

NameLookup NameCache::lookup(const std::string& host, int socktype,
                             std::chrono::steady_clock::time_point notBefore) {
    // A numeric address is its own answer: nothing to share or keep.
    if (isNumericAddress(host)) return NameLookup(host, socktype);
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(mutex_);
    // Old answers and failures go, so the table holds only names in use.
    std::erase_if(entries_, [&](const auto& e) {
        const Entry& entry = e.second;
        return entry.lookup.ended() &&
               (now - entry.started > keep_ || entry.lookup.addresses(nullptr).empty());
    });
    auto key = std::make_pair(host, socktype);
    auto it = entries_.find(key);
    // An answer started before notBefore is replaced only once it has ended; one still running is
    // shared.
    if (it != entries_.end() && it->second.started < notBefore && it->second.lookup.ended()) {
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end())
        it = entries_.emplace(std::move(key), Entry{NameLookup(host, socktype), now}).first;
    return it->second.lookup.share();
}

// Never destroyed: threads that outlive main (the relay's loops) still look names up while the process
// exits.
NameCache& NameCache::process() {
    static NameCache& cache = *new NameCache;
    return cache;
}

}  // namespace platform

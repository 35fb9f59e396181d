#pragma once
// A name look-up that a stop never waits for. getaddrinfo cannot be interrupted, so it runs on a
// thread of its own that owns its state; an abandoned look-up ends by itself and its result is dropped.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sync/mutex.h"

namespace platform {

class NameLookup {
  public:
    // Starts looking `host` up for `socktype` (SOCK_STREAM or SOCK_DGRAM). A numeric address is the
    // answer at once; no thread for the look-up (the thread limit) ends it at once as failed.
    explicit NameLookup(std::string host, int socktype);
    // Waits until the look-up ends, `until` passes or cancel is called; true when it ended.
    bool wait(std::chrono::steady_clock::time_point until);
    // Ends a wait at once (from any thread), this one and every later one through this handle and its
    // copies; the look-up itself goes on aside.
    void cancel();
    // Another handle on the same look-up with a cancel of its own, so one waiter's cancel never ends
    // another's wait.
    NameLookup share() const;
    // True once the look-up ended (without waiting).
    bool ended() const;
    // Once it ended: every numeric address in the resolver's order, duplicates dropped; empty when it
    // failed, with why in `why`.
    std::vector<std::string> addresses(std::string* why) const;

  private:
    struct State;
    struct Cancel;
    NameLookup(std::shared_ptr<State> state, std::shared_ptr<Cancel> cancel);
    std::shared_ptr<State> state_;
    std::shared_ptr<Cancel> cancel_;
};

// Look-ups shared by name: at most one look-up of a host (and socket type) under way at a time, a good
// answer kept for `keep`; a failed one is made afresh by the next caller. Each caller gets a handle of
// its own (see NameLookup::share), so a caller that gives up cancels only its own wait. A numeric host
// is answered at once, outside the table.
class NameCache {
  public:
    explicit NameCache(std::chrono::steady_clock::duration keep = std::chrono::seconds(60)) : keep_(keep) {}
    // `notBefore`: an ended look-up that started earlier is not taken but made afresh (a caller whose
    // connection to the answer's addresses just failed asks for a newer one); one under way is shared.
    NameLookup lookup(const std::string& host, int socktype,
                      std::chrono::steady_clock::time_point notBefore = {}) EXCLUDES(mutex_);
    // The process's cache, for clients that share names across sessions; never destroyed, so a thread
    // still running while the process exits may use it.
    static NameCache& process();

  private:
    struct Entry {
        NameLookup lookup;
        std::chrono::steady_clock::time_point started;
    };
    const std::chrono::steady_clock::duration keep_;
    Mutex mutex_;
    std::map<std::pair<std::string, int>, Entry> entries_ GUARDED_BY(mutex_);
};

// True when `host` is a numeric IPv4 or IPv6 address (no look-up needed).
bool isNumericAddress(const std::string& host);

}  // namespace platform

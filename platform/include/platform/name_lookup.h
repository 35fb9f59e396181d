#pragma once
// A name look-up that a stop never waits for. getaddrinfo cannot be interrupted, so it runs on a
// thread of its own that owns its state; an abandoned look-up ends by itself and its result is dropped.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class NameLookup {
  public:
    // Starts looking `host` up for `socktype` (SOCK_STREAM or SOCK_DGRAM). A numeric address is the
    // answer at once; no thread for the look-up (the thread limit) ends it at once as failed.
    explicit NameLookup(std::string host, int socktype);
    // Waits until the look-up ends, `until` passes or cancel is called; true when it ended.
    bool wait(std::chrono::steady_clock::time_point until);
    // Ends a wait at once (from any thread), this one and every later one; the look-up itself goes on
    // aside.
    void cancel();
    // True once the look-up ended (without waiting).
    bool ended() const;
    // Once it ended: every numeric address in the resolver's order, duplicates dropped; empty when it
    // failed, with why in `why`.
    std::vector<std::string> addresses(std::string* why) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// True when `host` is a numeric IPv4 or IPv6 address (no look-up needed).
bool isNumericAddress(const std::string& host);

}  // namespace platform

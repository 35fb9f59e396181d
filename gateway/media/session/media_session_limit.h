#pragma once
// How many peer engines (internet or local media sessions) the process runs at once. Every engine
// holds descriptors (sockets, and for internet ones the ICE agent's), so without a bound enough
// clients would exhaust the descriptor limit and take the whole process down. Beyond the limit a
// start is answered 1011.

#include <memory>

namespace zvmg {

class MediaSessionLimit {
  public:
    // Descriptors one media session may take (sockets and their event loop's), and those kept for
    // everything else (log, database, signalling, cameras).
    static constexpr int kDescriptorsPerSession = 8;
    static constexpr int kReservedDescriptors = 128;

    // The limit derived from the descriptor soft limit as it is now (at least 1).
    static int defaultMax();
    // A positive value sets the limit; 0 or less goes back to the derived default.
    static void setMax(int max);
    static int max();
    static int active();

    // Takes one place; false when the limit is reached.
    static bool tryAcquire();
    static void release();

    // A new engine that holds one place until it is destroyed; null when the limit is reached.
    template <class Engine, class... Args>
    static std::shared_ptr<Engine> make(Args&&... args) {
        if (!tryAcquire()) return nullptr;
        try {
            return std::shared_ptr<Engine>(new Engine(std::forward<Args>(args)...), [](Engine* e) {
                delete e;
                release();
            });
        } catch (...) {
            release();
            throw;
        }
    }
};

}  // namespace zvmg

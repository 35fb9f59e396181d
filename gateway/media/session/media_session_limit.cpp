/*
 * Counts active media sessions across the process against a cap. The cap is setMax's value or,
 * when unset, derived from the open-descriptor limit. tryAcquire reserves a slot and release
 * returns one, so each successful tryAcquire needs one release.
 */
#include "media/session/media_session_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace zvmg {
namespace {

std::atomic<int> g_max{0};  // 0: derived from the descriptor limit
std::atomic<int> g_active{0};

}  // namespace

// Soft limit minus kReservedDescriptors, divided by kDescriptorsPerSession, at least 1; a failed
// query or an unlimited soft limit gives 4096.
int MediaSessionLimit::defaultMax() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
    const rlim_t soft = std::min<rlim_t>(lim.rlim_cur, INT_MAX);
    const long budget = static_cast<long>(soft) - kReservedDescriptors;
    return static_cast<int>(std::max<long>(1, budget / kDescriptorsPerSession));
}

void MediaSessionLimit::setMax(int max) {
    g_max = max > 0 ? max : 0;
}

int MediaSessionLimit::max() {
    const int set = g_max.load();
    return set > 0 ? set : defaultMax();
}

int MediaSessionLimit::active() {
    return g_active.load();
}

bool MediaSessionLimit::tryAcquire() {
    const int limit = max();
    int now = g_active.load();
    do {
        if (now >= limit) return false;
    } while (!g_active.compare_exchange_weak(now, now + 1));
    return true;
}

void MediaSessionLimit::release() {
    g_active.fetch_sub(1);
}

}  // namespace zvmg

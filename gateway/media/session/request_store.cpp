// The stored requests of a session: one per session id, shared with the reply builders, which keep
// a request alive while they build and send a text without the lock.

#include "media/session/base_media_talk.h"

namespace zvmg {

bool BaseMediaTalk::addRequest(const std::string& sessionId, RequestPtr req) {
    if (sessionId.empty() || !req) return false;
    platform::MutexLock lock(requestMutex_);
    return requests_.emplace(sessionId, std::move(req)).second;
}

BaseMediaTalk::RequestPtr BaseMediaTalk::findRequest(const std::string& sessionId) {
    if (sessionId.empty()) return nullptr;
    platform::MutexLock lock(requestMutex_);
    auto it = requests_.find(sessionId);
    return it == requests_.end() ? nullptr : it->second;
}

void BaseMediaTalk::removeRequest(const std::string& sessionId) {
    if (sessionId.empty()) return;
    RequestPtr gone;
    platform::MutexLock lock(requestMutex_);
    auto it = requests_.find(sessionId);
    if (it == requests_.end()) return;
    gone = std::move(it->second);
    requests_.erase(it);
}

void BaseMediaTalk::clearRequests() {
    std::map<std::string, RequestPtr> gone;
    platform::MutexLock lock(requestMutex_);
    gone.swap(requests_);
}

std::vector<BaseMediaTalk::RequestPtr> BaseMediaTalk::requests() {
    platform::MutexLock lock(requestMutex_);
    std::vector<RequestPtr> out;
    out.reserve(requests_.size());
    for (const auto& [id, req] : requests_) out.push_back(req);
    return out;
}
}  // namespace zvmg

// The RTP side of a session: packing and unpacking, the engine maps, and the fan-out of every packet
// to all engines, one batch per frame and engine.

#include "media/session/base_media_talk.h"
#include "platform/log.h"

namespace zvmg {
namespace {

// The packets of the frame this thread is packing, kept for the engines. Reused: a frame
// allocates nothing once the buffers have grown to the stream's largest frame.
struct FrameBatch {
    const void* owner = nullptr;  // the session packing now; null between frames
    int type = 0;
    std::vector<char> bytes;
    std::vector<std::pair<std::size_t, int>> packets;  // offset in bytes, length
    std::vector<UdpSocket::Datagram> views;
    std::vector<PeerPacket> peerViews;
};
// Each thread has its own batch, so sessions packing on different threads never share buffers; on
// one thread only one session owns it at a time, which the owner field records.
thread_local FrameBatch t_frameBatch;

// Stores an offset, not a pointer, because `bytes` may reallocate as it grows: packets of 1200 and
// 800 bytes give entries (0,1200) and (1200,800) over 2000 bytes. Each call overwrites `type`, so
// the batch carries the last packet's type.
void keepPacket(FrameBatch& batch, const char* rtp, int len, int type) {
    batch.type = type;
    batch.packets.emplace_back(batch.bytes.size(), len);
    batch.bytes.insert(batch.bytes.end(), rtp, rtp + len);
}

// Views are built only after every packet is kept, so no pointer into `bytes` outlives a
// reallocation. Both view vectors point into the one buffer: no engine gets its own copy. An empty
// batch calls no engine.
void sendBatch(const std::vector<std::shared_ptr<LocalPeerEngine>>& locals,
               const std::vector<std::shared_ptr<PeerEngine>>& peers, FrameBatch& batch) {
    if (batch.packets.empty()) return;
    batch.views.clear();
    batch.peerViews.clear();
    for (const auto& [offset, len] : batch.packets) {
        batch.views.push_back({batch.bytes.data() + offset, len});
        batch.peerViews.push_back({batch.bytes.data() + offset, len});
    }
    // Local engines before internet engines, the same order sendRtpPacket uses; local engines take
    // a size_t count, internet engines an int.
    for (const auto& e : locals) e->sendPackets(batch.views.data(), batch.views.size(), batch.type);
    for (const auto& e : peers)
        e->sendPackets(batch.peerViews.data(), static_cast<int>(batch.peerViews.size()), batch.type);
}
}  // namespace

// -1 for null data, a length not above 0 or no RTP helper. Any type other than MEDIA_AUDIO is
// packed as video.
int BaseMediaTalk::rtpPacketize(const char* data, int len, int type) {
    if (!data || len <= 0 || !rtp_) return -1;
    const int media = type == MEDIA_AUDIO ? MEDIA_AUDIO : MEDIA_VIDEO;
    FrameBatch& batch = t_frameBatch;
    // The lists are taken once: the same snapshot decides whether to batch and which engines
    // receive the batch.
    const auto locals = locals_.list();
    const auto peers = peers_.list();
    if ((locals->empty() && peers->empty()) || batch.owner) {
        // No engine (or packing inside another session's packing): packets go out one by one.
        rtp_->rtpPacketize(data, len, media);
        return 0;
    }
    // While the owner is this session, each packet coming back through onRtpPacket and
    // sendRtpPacket is kept instead of sent. After it is cleared, a packet this thread's
    // sendRtpPacket gets is sent at once.
    batch.owner = this;
    batch.bytes.clear();
    batch.packets.clear();
    rtp_->rtpPacketize(data, len, media);
    batch.owner = nullptr;
    // The engines of the lists taken before packing: one added meanwhile starts with the next frame.
    sendBatch(*locals, *peers, batch);
    return 0;
}

// Any type other than RTP_AUDIO is unpacked as video; the payloads come back through onRtpUnpacked
// to onRtpPayload.
int BaseMediaTalk::rtpUnpacketize(const char* rtp, int len, int type) {
    if (!rtp || len <= 0 || !rtp_) return -1;
    rtp_->rtpUnpacketize(rtp, len, type == RTP_AUDIO ? RTP_AUDIO : RTP_VIDEO);
    return 0;
}

// The helper's C-style callback: `user` is cast to the session. A null session, null packet or
// empty packet is dropped.
void BaseMediaTalk::onRtpPacket(char* rtp, int len, int type, int marker, void* user) {
    if (!user || !rtp || len <= 0) return;
    static_cast<BaseMediaTalk*>(user)->sendRtpPacket(rtp, len, type, marker);
}

void BaseMediaTalk::onRtpUnpacked(const char* data, int len, int type, void* user) {
    if (!user || !data || len <= 0) return;
    static_cast<BaseMediaTalk*>(user)->onRtpPayload(data, len, type);
}

// A packet made inside this session's own batched packing is kept; any other is sent at once.
void BaseMediaTalk::sendRtpPacket(const char* rtp, int len, int type, int marker) {
    if (!rtp || len <= 0) return;
    if (FrameBatch& batch = t_frameBatch; batch.owner == this) {
        keepPacket(batch, rtp, len, type);
        return;
    }
    sendToLocalPeers(rtp, len, type);
    sendToPeers(rtp, len, type, marker);
}

void BaseMediaTalk::sendToLocalPeers(const char* rtp, int len, int type) {
    // Held in a local: the list must outlive the loop, not just the expression that fetched it.
    const auto list = locals_.list();
    for (const auto& e : *list) e->sendPacket(rtp, len, type);
}

// Only internet engines take the marker bit.
void BaseMediaTalk::sendToPeers(const char* rtp, int len, int type, int marker) {
    const auto list = peers_.list();
    for (const auto& e : *list) e->sendPacket(rtp, len, type, marker);
}

// A new list each time instead of an edit, so a sender still holding the old list iterates a
// vector that never changes. The order is the map's key order, that is session id.
template <class Engine>
void BaseMediaTalk::EngineMap<Engine>::rebuild() {
    auto list = std::make_shared<List>();
    for (const auto& [id, e] : map_) list->push_back(e);
    list_ = std::move(list);
}

template <class Engine>
bool BaseMediaTalk::EngineMap<Engine>::add(const std::string& id, std::shared_ptr<Engine> engine) {
    // An empty id or null engine is refused; a duplicate id keeps the existing engine and returns
    // false without rebuilding.
    if (id.empty() || !engine) return false;
    platform::MutexLock lock(mutex_);
    if (!map_.emplace(id, std::move(engine)).second) return false;
    rebuild();
    return true;
}

template <class Engine>
std::shared_ptr<Engine> BaseMediaTalk::EngineMap<Engine>::find(const std::string& id) {
    platform::MutexLock lock(mutex_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

template <class Engine>
std::shared_ptr<Engine> BaseMediaTalk::EngineMap<Engine>::take(const std::string& id) {
    platform::MutexLock lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    std::shared_ptr<Engine> engine = std::move(it->second);
    map_.erase(it);
    rebuild();
    return engine;
}

template <class Engine>
std::map<std::string, std::shared_ptr<Engine>> BaseMediaTalk::EngineMap<Engine>::takeAll() {
    // The swap leaves the map empty and the rebuild publishes an empty list; the caller stops the
    // returned engines.
    std::map<std::string, std::shared_ptr<Engine>> all;
    platform::MutexLock lock(mutex_);
    all.swap(map_);
    rebuild();
    return all;
}

template <class Engine>
bool BaseMediaTalk::EngineMap<Engine>::empty() {
    platform::MutexLock lock(mutex_);
    return map_.empty();
}

template <class Engine>
std::shared_ptr<const typename BaseMediaTalk::EngineMap<Engine>::List>
BaseMediaTalk::EngineMap<Engine>::list() {
    // Only the pointer copy happens under the lock; the fan-out reads the list unlocked.
    platform::MutexLock lock(mutex_);
    return list_;
}

bool BaseMediaTalk::addPeerEngine(const std::string& sessionId, std::shared_ptr<PeerEngine> engine) {
    return peers_.add(sessionId, std::move(engine));
}

void BaseMediaTalk::deletePeerEngine(const std::string& sessionId) {
    if (sessionId.empty()) return;
    // Taken out under the map's lock, stopped outside it.
    if (std::shared_ptr<PeerEngine> engine = peers_.take(sessionId)) engine->stopPeerHole();
    ZV_LOG_INFO("deletePeerEngine, szSessionId = %s", sessionId.c_str());
}

void BaseMediaTalk::clearPeerEngines() {
    for (auto& [id, e] : peers_.takeAll()) e->stopPeerHole();
}

bool BaseMediaTalk::peerEnginesEmpty() {
    return peers_.empty();
}

bool BaseMediaTalk::addLocalPeerEngine(const std::string& sessionId,
                                       std::shared_ptr<LocalPeerEngine> engine) {
    return locals_.add(sessionId, std::move(engine));
}

std::shared_ptr<LocalPeerEngine> BaseMediaTalk::findLocalPeerEngine(const std::string& sessionId) {
    return sessionId.empty() ? nullptr : locals_.find(sessionId);
}

// Local engines are stopped with stopVideoTalk, internet ones with stopPeerHole.
void BaseMediaTalk::deleteLocalPeerEngine(const std::string& sessionId) {
    if (sessionId.empty()) return;
    if (std::shared_ptr<LocalPeerEngine> engine = locals_.take(sessionId)) engine->stopVideoTalk();
}

void BaseMediaTalk::clearLocalPeerEngines() {
    for (auto& [id, e] : locals_.takeAll()) e->stopVideoTalk();
}

bool BaseMediaTalk::localPeerEnginesEmpty() {
    return locals_.empty();
}

// Local engines go first, then internet engines.
void BaseMediaTalk::stopAllEngines() {
    clearLocalPeerEngines();
    clearPeerEngines();
}
}  // namespace zvmg

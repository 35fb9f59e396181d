// Handles: a process-wide table from handle number to object. Numbers are never reused, so a stale
// handle finds nothing instead of another object.

#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>

#include "objects.h"
#include "platform/log.h"
#include "platform/sync/mutex.h"

namespace rtp {
namespace {

constexpr int kOk = 0;
constexpr int kUnknownHandle = -1;
constexpr int kWrongType = -2;
constexpr int kBadArgument = -3;
constexpr int kRefused = -4;
constexpr int kFailed = -5;

// Handle numbers come from next_, starting at 1 and only growing, so 0 stays free to mean "none"
// and a released number is never handed out again. find returns a shared_ptr, so a call that has
// looked an object up keeps it alive even after remove erases its entry.
class Registry {
  public:
    RtpHandle add(std::shared_ptr<RtpObject> object) {
        platform::MutexLock lock(mutex_);
        const RtpHandle id = next_++;
        // The id is set before the object becomes visible in the map, while the lock is still
        // held.
        object->setId(id);
        objects_.emplace(id, std::move(object));
        return id;
    }
    std::shared_ptr<RtpObject> find(RtpHandle id) {
        platform::MutexLock lock(mutex_);
        auto it = objects_.find(id);
        return it == objects_.end() ? nullptr : it->second;
    }
    std::shared_ptr<RtpObject> remove(RtpHandle id) {
        platform::MutexLock lock(mutex_);
        auto it = objects_.find(id);
        if (it == objects_.end()) return nullptr;
        auto object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

  private:
    platform::Mutex mutex_;
    std::unordered_map<RtpHandle, std::shared_ptr<RtpObject>> objects_ GUARDED_BY(mutex_);
    RtpHandle next_ GUARDED_BY(mutex_) = 1;
};

// Never destroyed: media threads may still call in while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

bool isPacketizerType(int type) {
    return type == MEDIA_AUDIO || type == MEDIA_VIDEO;
}
bool isUnpacketizerType(int type) {
    return type == RTP_AUDIO || type == RTP_VIDEO;
}

template <class T>
bool typeFits(int type) {
    if constexpr (std::is_same_v<T, Packetizer>) {
        return isPacketizerType(type);
    } else {
        return isUnpacketizerType(type);
    }
}

// The object behind a handle, when it is of kind T and was created with `type`.
template <class T>
std::shared_ptr<T> lookup(RtpHandle handle, int type, int& result) {
    // The type's kind is checked before the registry is searched. For example,
    // lookup<Packetizer>(h, RTP_VIDEO) returns kWrongType (-2) even when h is unknown.
    if (!typeFits<T>(type)) {
        result = kWrongType;
        return nullptr;
    }
    auto object = registry().find(handle);
    if (!object) {
        result = kUnknownHandle;
        return nullptr;
    }
    // The static cast is sound only while every object created with a packetizer type is a
    // Packetizer and every object created with an unpacketizer type is an Unpacketizer. The kind
    // check above, together with this equality, relies on that.
    if (object->type() != type) {
        result = kWrongType;
        return nullptr;
    }
    result = kOk;
    return std::static_pointer_cast<T>(object);
}

template <class T>
int release(RtpHandle handle, int type) {
    int result = kOk;
    auto object = lookup<T>(handle, type, result);
    if (!object) return result;
    // Two threads may release the same handle at once; only the one whose remove succeeds closes
    // the gate, and the other gets -1. Removing before closing makes new lookups fail with -1,
    // while calls already holding the object see Closed.
    if (!registry().remove(handle)) return kUnknownHandle;
    object->gate().close();
    return kOk;
}

// Runs one call of a handle inside its gate.
template <class T, class F>
int call(RtpHandle handle, int type, F&& f) {
    int result = kOk;
    auto object = lookup<T>(handle, type, result);
    if (!object) return result;
    switch (object->gate().enter()) {
        case platform::CallGate::Entry::Closed:
            // Closed means a release has already removed or is removing the handle, so callers see
            // the same code as for an unknown handle.
            return kUnknownHandle;
        case platform::CallGate::Entry::Reentry:
            ZV_LOG_ERROR("rtp handle %lld called from inside its own callback; call refused",
                         static_cast<long long>(handle));
            return kRefused;
        case platform::CallGate::Entry::Ok:
            break;
    }
    // The guard calls leave on every way out of this function, including an exception thrown by f.
    // Without it, later calls and close would wait forever.
    struct Leave {
        platform::CallGate& gate;
        ~Leave() { gate.leave(); }
    } leave{object->gate()};
    try {
        f(*object);
    } catch (const std::exception& e) {
        // Out of memory for an access unit, or a callback that threw: the handle stays usable.
        ZV_LOG_ERROR("rtp handle %lld: call failed: %s", static_cast<long long>(handle), e.what());
        return kFailed;
    }
    return kOk;
}

template <class T, class Callback>
int setCallback(RtpHandle handle, int type, Callback callback, void* user) {
    int result = kOk;
    auto object = lookup<T>(handle, type, result);
    if (!object) return result;
    // exclusive runs the setter directly when the calling thread is inside the gate, so a callback
    // may replace its own handle's callback. Otherwise it waits until the running call leaves.
    return object->gate().exclusive([&] { object->setCallback(callback, user); }) ? kOk : kUnknownHandle;
}

template <class T>
RtpHandle create(int type) {
    try {
        // Only bad_alloc is turned into 0. The object's type comes from T's own constructor;
        // `type` is used only in the log message.
        return registry().add(std::make_shared<T>());
    } catch (const std::bad_alloc&) {
        ZV_LOG_ERROR("rtp: no memory for a handle of type %d", type);
        return 0;
    }
}

}  // namespace
}  // namespace rtp

using namespace rtp;

RtpHandle initRtpPacketizer(int type) {
    if (type == MEDIA_VIDEO) return create<H264Packetizer>(type);
    if (type == MEDIA_AUDIO) return create<PcmaPacketizer>(type);
    ZV_LOG_ERROR("rtp: no packetizer for type %d", type);
    return 0;
}

int unInitRtpPacketizer(RtpHandle handle, int type) {
    return release<Packetizer>(handle, type);
}

int rtpPacketizer(RtpHandle handle, int type, const char* data, int len) {
    // Arguments are checked before the lookup, so a null pointer with an unknown handle returns
    // -3, not -1.
    if (!data || len <= 0) return kBadArgument;
    return call<Packetizer>(handle, type, [&](Packetizer& p) {
        p.packetize(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
    });
}

int setRtpPacketCallBack(RtpHandle handle, int type, RtpPacketCallBack callback, void* user) {
    return setCallback<Packetizer>(handle, type, callback, user);
}

RtpHandle initRtpUnpacketizer(int type) {
    if (type == RTP_VIDEO) return create<H264Unpacketizer>(type);
    if (type == RTP_AUDIO) return create<AudioUnpacketizer>(type);
    ZV_LOG_ERROR("rtp: no unpacketizer for type %d", type);
    return 0;
}

int unInitRtpUnpacketizer(RtpHandle handle, int type) {
    return release<Unpacketizer>(handle, type);
}

int rtpUnpacketizer(RtpHandle handle, int type, const char* rtp, int len) {
    if (!rtp || len <= 0) return kBadArgument;
    return call<Unpacketizer>(handle, type, [&](Unpacketizer& u) {
        u.unpacketize(reinterpret_cast<const std::uint8_t*>(rtp), static_cast<std::size_t>(len));
    });
}

int setRtpUnpacketCallBack(RtpHandle handle, int type, RtpPayloadCallBack callback, void* user) {
    return setCallback<Unpacketizer>(handle, type, callback, user);
}

int getRtpUnpacketizerStats(RtpHandle handle, RtpUnpacketizerStats* stats) {
    if (!stats) return kBadArgument;
    // The type is read from the object itself, so callers pass no type. For a packetizer handle,
    // lookup<Unpacketizer> then returns kWrongType (-2). The counters are copied inside exclusive,
    // so they are never read while a call on another thread is updating them.
    auto object = registry().find(handle);
    if (!object) return kUnknownHandle;
    int result = kOk;
    auto u = lookup<Unpacketizer>(handle, object->type(), result);
    if (!u) return result;
    return u->gate().exclusive([&] { *stats = u->stats(); }) ? kOk : kUnknownHandle;
}

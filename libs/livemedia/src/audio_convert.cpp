// Audio converters: bounded PCM buffers behind integer handles. Handles are never given out twice, so a
// stale handle finds nothing instead of another device's buffer.

#include <cstring>
#include <map>
#include <vector>

#include "livemedia/pg_live.h"
#include "platform/sync/mutex.h"

namespace {

// One second of 8 kHz 16-bit audio.
constexpr std::size_t kCapacity = 16000;
constexpr int kMaxPiece = 2048;

struct Converter {
    std::size_t piece = 0;
    std::vector<char> data;  // kCapacity bytes, a ring
    std::size_t head = 0;
    std::size_t size = 0;
};

// Never destroyed: device threads of a process that is ending may still use converters.
struct Converters {
    platform::Mutex mutex;
    std::map<int, Converter> map GUARDED_BY(mutex);
    int next GUARDED_BY(mutex) = 1;
};
Converters& g = *new Converters;

}  // namespace

extern "C" {

int pgDevAudioConvertAlloc(int direction, int codec, int sampleRate, int pieceBytes) {
    if ((direction != 0 && direction != 1) || codec != 0 || sampleRate <= 0 || pieceBytes <= 0 ||
        pieceBytes > kMaxPiece)
        return -1;
    try {
        platform::MutexLock lock(g.mutex);
        if (g.next <= 0) return -1;  // every handle used once
        const int h = g.next++;
        Converter& c = g.map[h];
        c.piece = static_cast<std::size_t>(pieceBytes);
        c.data.resize(kCapacity);
        return h;
    } catch (...) {
        return -1;
    }
}

void pgDevAudioConvertFree(int handle) {
    platform::MutexLock lock(g.mutex);
    g.map.erase(handle);
}

int pgDevAudioConvertPush(int handle, int, const void* data, unsigned size) {
    platform::MutexLock lock(g.mutex);
    auto it = g.map.find(handle);
    if (it == g.map.end()) return -1;
    Converter& c = it->second;
    if (!data || size == 0 || size > kCapacity - c.size) return 0;
    const char* in = static_cast<const char*>(data);
    std::size_t tail = (c.head + c.size) % kCapacity;
    const std::size_t first = std::min<std::size_t>(size, kCapacity - tail);
    std::memcpy(c.data.data() + tail, in, first);
    std::memcpy(c.data.data(), in + first, size - first);
    c.size += size;
    return static_cast<int>(size);
}

int pgDevAudioConvertPopS(int handle, void* buffer, unsigned size) {
    platform::MutexLock lock(g.mutex);
    auto it = g.map.find(handle);
    if (it == g.map.end()) return -1;
    Converter& c = it->second;
    if (!buffer || size < c.piece || c.size < c.piece) return 0;
    char* out = static_cast<char*>(buffer);
    const std::size_t first = std::min(c.piece, kCapacity - c.head);
    std::memcpy(out, c.data.data() + c.head, first);
    std::memcpy(out + first, c.data.data(), c.piece - first);
    c.head = (c.head + c.piece) % kCapacity;
    c.size -= c.piece;
    return static_cast<int>(c.piece);
}

}  // extern "C"

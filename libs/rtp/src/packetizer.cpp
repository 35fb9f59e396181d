/*
 * Turns encoded media into RTP packets, building each one in the shared buffer_ and handing it to
 * callback_. Packetizer holds the random SSRC, sequence number and timestamp base. Its send writes
 * the header in front of payload already placed in buffer_ and passes the packet on unless gate_
 * is closed. H264Packetizer splits a buffer of start-code-separated NAL units and sends each unit
 * as one packet or as FU-A fragments. All packets from one packetize call share a timestamp taken
 * from the time since construction. PcmaPacketizer cuts audio into payload-sized packets and
 * advances its timestamp by the byte count.
 */
#include <chrono>
#include <cstring>
#include <random>

#include "annexb.h"
#include "objects.h"

namespace rtp {
namespace {

std::uint32_t randomWord() {
    static thread_local std::random_device device;
    return device();
}

std::int64_t steadyUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The SSRC, the first sequence number and the timestamp base all start from random words; the
// sequence number keeps only the low 16 bits.
Packetizer::Packetizer(int type, int payloadType, int packetType)
    : RtpObject(type),
      timestampBase_(randomWord()),
      payloadType_(payloadType),
      packetType_(packetType),
      ssrc_(randomWord()),
      sequence_(static_cast<std::uint16_t>(randomWord())) {}

// Expects the payload to sit already at buffer_ + offset + header size. A closed gate returns
// false before sequence_ is used, so numbering stays continuous. sequence_ wraps from 65535 to 0.
// Returns true whether or not a callback is set.
bool Packetizer::send(std::size_t offset, std::size_t packetSize, bool marker, std::uint32_t timestamp) {
    if (gate_.closed()) return false;
    std::uint8_t* packet = buffer_.data() + offset;
    writeRtpHeader(packet, marker, payloadType_, sequence_++, timestamp, ssrc_);
    if (callback_)
        callback_(reinterpret_cast<char*>(packet), static_cast<int>(packetSize), packetType_, marker ? 1 : 0,
                  user_);
    return true;
}

H264Packetizer::H264Packetizer()
    : Packetizer(MEDIA_VIDEO, kVideoPayloadType, RTP_VIDEO), startUs_(steadyUs()) {}

// Multiplies the microseconds since construction by kVideoClockRate / 1000 and then divides by
// 1000, all in 64-bit arithmetic, and adds the random base. The sum wraps modulo 2^32.
std::uint32_t H264Packetizer::nextTimestamp() {
    const std::int64_t elapsedUs = steadyUs() - startUs_;
    // The check below compares through a signed 32-bit difference, so wrap-around still counts as
    // rising. With last 0xFFFFFFF0 and ts 5 the difference is 21, and ts is kept as is.
    std::uint32_t ts =
        timestampBase_ + static_cast<std::uint32_t>(elapsedUs * (kVideoClockRate / 1000) / 1000);
    // Two access units packed within one clock tick still get distinct, rising timestamps.
    if (haveTimestamp_ && static_cast<std::int32_t>(ts - lastTimestamp_) <= 0) ts = lastTimestamp_ + 1;
    lastTimestamp_ = ts;
    haveTimestamp_ = true;
    return ts;
}

// Packet layouts in the buffer, chosen so that NAL unit data lies at the same place in both:
//   single NAL unit: RTP header at 1..12, NAL unit from 13;
//   FU-A:            RTP header at 0..11, FU indicator at 12, FU header at 13, data from 14.
namespace {
constexpr std::size_t kNalAt = 13;
constexpr std::size_t kFuDataAt = 14;
// Payload bytes per fragment: a full packet minus the RTP header and the two FU bytes.
constexpr std::size_t kFuChunk = kMaxPacketSize - kHeaderSize - 2;
}  // namespace

// Offset 1 puts the header directly in front of the NAL unit that was copied to kNalAt.
bool H264Packetizer::sendSingle(std::size_t size, bool marker, std::uint32_t ts) {
    return send(1, kHeaderSize + size, marker, ts);
}

// Runs after the fragment data is in place from kFuDataAt. It writes the FU indicator (F and NRI
// bits of the NAL header, type 28) and the FU header (start bit 0x80, end bit 0x40, original type)
// just before that data.
bool H264Packetizer::sendFragment(std::uint8_t nalHeader, bool start, bool end, std::size_t size, bool marker,
                                  std::uint32_t ts) {
    buffer_[12] = static_cast<std::uint8_t>((nalHeader & 0xE0) | 28);
    buffer_[13] = static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nalHeader & 0x1F));
    return send(0, kFuDataAt + size, marker, ts);
}

// Only the packet carrying the last NAL unit gets the marker bit. Returns -1 as soon as send meets
// a closed gate, and 0 otherwise.
int H264Packetizer::packetize(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t ts = nextTimestamp();
    const std::uint8_t* const end = data + size;
    const std::uint8_t* p = firstNal(data, end);
    while (p < end) {
        // One pass over each NAL unit: copied into the packet while its end is looked for.
        const std::size_t avail = static_cast<std::size_t>(end - p);
        // k is the offset from p at which the NAL unit ends, or kNoStartCode when no end turned up
        // within the kMaxPayload bytes copied to kNalAt.
        std::size_t k = copyFindStartCode(buffer_.data() + kNalAt, p, avail, kMaxPayload);
        // When nothing was found within the limit, nalEndAmongZeros may still report an end past
        // it. k then becomes that offset and the unit takes the single-packet path.
        if (k == kNoStartCode && avail > kMaxPayload) {
            if (const std::uint8_t* sc = nalEndAmongZeros(p + kMaxPayload, end))
                k = static_cast<std::size_t>(sc - p);
        }
        if (k != kNoStartCode || avail <= kMaxPayload) {
            // Fits one packet.
            const std::size_t nalEnd = k != kNoStartCode && k < avail ? k : avail;
            // next skips three bytes past the unit's end, where the following start code lies.
            const std::uint8_t* next = p + nalEnd + 3;
            const bool last = nalEnd == avail || !hasNalFrom(next, end);
            const std::size_t n = withoutTrailingZeros(p, nalEnd);
            // A unit that is empty after trimming sends nothing.
            if (n > 0 && !sendSingle(n, last, ts)) return -1;
            if (last) break;
            p = next;
            continue;
        }
        // FU-A. The first fragment is in place already: the NAL header byte and the next 1186 bytes.
        const std::uint8_t nalHeader = buffer_[kNalAt];
        if (!sendFragment(nalHeader, true, false, kFuChunk, false, ts)) return -1;
        const std::uint8_t* pos = p + 1 + kFuChunk;  // the NAL unit has data left here
        for (;;) {
            const std::size_t left = static_cast<std::size_t>(end - pos);
            // Each later fragment is copied straight to kFuDataAt, behind the two FU bytes.
            std::size_t f = copyFindStartCode(buffer_.data() + kFuDataAt, pos, left, kFuChunk);
            if (f == kNoStartCode && left > kFuChunk) {
                if (const std::uint8_t* sc = nalEndAmongZeros(pos + kFuChunk, end)) {
                    f = static_cast<std::size_t>(sc - pos);
                }
            }
            // No end within this chunk, so this is a middle fragment with neither the start nor
            // the end bit.
            if (f == kNoStartCode && left > kFuChunk) {
                if (!sendFragment(nalHeader, false, false, kFuChunk, false, ts)) return -1;
                pos += kFuChunk;
                continue;
            }
            // The final fragment carries the end bit, and also the marker when no NAL unit follows
            // it.
            const std::size_t nalEnd = f != kNoStartCode && f < left ? f : left;
            const std::uint8_t* next = pos + nalEnd + 3;
            const bool last = nalEnd == left || !hasNalFrom(next, end);
            if (!sendFragment(nalHeader, false, true, withoutTrailingZeros(pos, nalEnd), last, ts)) return -1;
            p = last ? end : next;
            break;
        }
    }
    return 0;
}

PcmaPacketizer::PcmaPacketizer()
    : Packetizer(MEDIA_AUDIO, kAudioPayloadType, RTP_AUDIO), nextTimestamp_(timestampBase_) {}

// Sends whole kMaxPayload chunks and then the rest, never with the marker bit. Each byte sent
// advances the timestamp by one. A closed gate stops the loop; the count of packets sent so far is
// returned, and the timestamp has advanced only for those.
int PcmaPacketizer::packetize(const std::uint8_t* data, std::size_t size) {
    int packets = 0;
    while (size > 0) {
        const std::size_t n = size < kMaxPayload ? size : kMaxPayload;
        std::memcpy(buffer_.data() + kHeaderSize, data, n);
        if (!send(0, kHeaderSize + n, false, nextTimestamp_)) break;
        ++packets;
        nextTimestamp_ += static_cast<std::uint32_t>(n);
        data += n;
        size -= n;
    }
    return packets;
}

}  // namespace rtp

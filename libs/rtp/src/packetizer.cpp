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

Packetizer::Packetizer(int type, int payloadType, int packetType)
    : RtpObject(type),
      timestampBase_(randomWord()),
      payloadType_(payloadType),
      packetType_(packetType),
      ssrc_(randomWord()),
      sequence_(static_cast<std::uint16_t>(randomWord())) {}

bool Packetizer::send(std::size_t payloadSize, bool marker, std::uint32_t timestamp) {
    if (gate_.closed()) return false;
    writeRtpHeader(buffer_.data(), marker, payloadType_, sequence_++, timestamp, ssrc_);
    if (callback_) {
        callback_(reinterpret_cast<char*>(buffer_.data()), static_cast<int>(kHeaderSize + payloadSize),
                  packetType_, marker ? 1 : 0, user_);
    }
    return true;
}

H264Packetizer::H264Packetizer()
    : Packetizer(MEDIA_VIDEO, kVideoPayloadType, RTP_VIDEO), startUs_(steadyUs()) {}

std::uint32_t H264Packetizer::nextTimestamp() {
    const std::int64_t elapsedUs = steadyUs() - startUs_;
    std::uint32_t ts =
        timestampBase_ + static_cast<std::uint32_t>(elapsedUs * (kVideoClockRate / 1000) / 1000);
    // Two access units packed within one clock tick still get distinct, rising timestamps.
    if (haveTimestamp_ && static_cast<std::int32_t>(ts - lastTimestamp_) <= 0) ts = lastTimestamp_ + 1;
    lastTimestamp_ = ts;
    haveTimestamp_ = true;
    return ts;
}

int H264Packetizer::packetize(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t ts = nextTimestamp();
    int packets = 0;
    forEachNal(data, size, [&](const std::uint8_t* nal, std::size_t nalSize, bool lastNal) {
        if (nalSize <= kMaxPayload) {
            std::memcpy(payloadArea(), nal, nalSize);
            if (!send(nalSize, lastNal, ts)) return false;
            ++packets;
            return true;
        }
        // FU-A: indicator keeps F and NRI with type 28, header carries S/E and the NAL type.
        constexpr std::size_t kChunk = kMaxPayload - 2;
        const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | 28);
        const std::uint8_t nalType = nal[0] & 0x1F;
        const std::uint8_t* p = nal + 1;
        std::size_t left = nalSize - 1;
        bool first = true;
        while (left > 0) {
            const std::size_t n = left < kChunk ? left : kChunk;
            const bool lastFragment = n == left;
            std::uint8_t* out = payloadArea();
            out[0] = indicator;
            out[1] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (lastFragment ? 0x40 : 0) | nalType);
            std::memcpy(out + 2, p, n);
            if (!send(n + 2, lastNal && lastFragment, ts)) return false;
            ++packets;
            p += n;
            left -= n;
            first = false;
        }
        return true;
    });
    return packets;
}

PcmaPacketizer::PcmaPacketizer()
    : Packetizer(MEDIA_AUDIO, kAudioPayloadType, RTP_AUDIO), nextTimestamp_(timestampBase_) {}

int PcmaPacketizer::packetize(const std::uint8_t* data, std::size_t size) {
    int packets = 0;
    while (size > 0) {
        const std::size_t n = size < kMaxPayload ? size : kMaxPayload;
        std::memcpy(payloadArea(), data, n);
        if (!send(n, false, nextTimestamp_)) break;
        ++packets;
        nextTimestamp_ += static_cast<std::uint32_t>(n);
        data += n;
        size -= n;
    }
    return packets;
}

}  // namespace rtp

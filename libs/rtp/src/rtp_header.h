#pragma once
// RTP fixed header (RFC 3550 5.1): writing ours, and reading a received packet with every length checked.

#include <cstddef>
#include <cstdint>

namespace rtp {

struct RtpPacketView {
    bool marker = false;
    int payloadType = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    const std::uint8_t* payload = nullptr;
    std::size_t payloadSize = 0;
};

enum class ParseResult {
    Ok,
    TooShort,     // shorter than the fixed header, its CSRC list or its extension
    BadVersion,   // not version 2
    BadPadding,   // padding count 0 or longer than what follows the header
    Rtcp,         // an RTCP packet multiplexed on the same port (RFC 5761)
    EmptyPayload  // nothing after header and padding
};

ParseResult parseRtpPacket(const std::uint8_t* data, std::size_t size, RtpPacketView& out);

inline std::uint16_t readBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t readBe32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Writes the 12-byte header: version 2, no padding, extension or CSRC.
inline void writeRtpHeader(std::uint8_t* p, bool marker, int payloadType, std::uint16_t sequence,
                           std::uint32_t timestamp, std::uint32_t ssrc) {
    p[0] = 0x80;
    p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    p[2] = static_cast<std::uint8_t>(sequence >> 8);
    p[3] = static_cast<std::uint8_t>(sequence);
    p[4] = static_cast<std::uint8_t>(timestamp >> 24);
    p[5] = static_cast<std::uint8_t>(timestamp >> 16);
    p[6] = static_cast<std::uint8_t>(timestamp >> 8);
    p[7] = static_cast<std::uint8_t>(timestamp);
    p[8] = static_cast<std::uint8_t>(ssrc >> 24);
    p[9] = static_cast<std::uint8_t>(ssrc >> 16);
    p[10] = static_cast<std::uint8_t>(ssrc >> 8);
    p[11] = static_cast<std::uint8_t>(ssrc);
}

}  // namespace rtp

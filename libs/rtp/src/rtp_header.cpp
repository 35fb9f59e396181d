/*
 * Validates a received RTP packet field by field. It fills out with the header fields and with the
 * payload span between the header and the padding. out is written only when the result is Ok.
 */
#include "rtp_header.h"

namespace rtp {

ParseResult parseRtpPacket(const std::uint8_t* data, std::size_t size, RtpPacketView& out) {
    if (size < 12) return ParseResult::TooShort;
    if ((data[0] >> 6) != 2) return ParseResult::BadVersion;
    // RTCP packet types 192..223 land on marker + payload types 64..95 when read as RTP.
    if (data[1] >= 192 && data[1] <= 223) return ParseResult::Rtcp;
    const bool padding = (data[0] & 0x20) != 0;
    const bool extension = (data[0] & 0x10) != 0;
    const std::size_t csrcCount = data[0] & 0x0F;

    std::size_t header = 12 + 4 * csrcCount;
    if (header > size) return ParseResult::TooShort;
    if (extension) {
        if (size - header < 4) return ParseResult::TooShort;
        const std::size_t words = readBe16(data + header + 2);
        // Each subtraction runs only after the check above it, so none can wrap. The extension
        // length counts 32-bit words after the extension's own 4-byte header.
        if (size - header - 4 < 4 * words) return ParseResult::TooShort;
        header += 4 + 4 * words;
    }
    std::size_t end = size;
    if (padding) {
        const std::size_t count = data[size - 1];
        // Padding that takes every byte after the header leaves end equal to header. For example,
        // size 20, header 12 and count 8 yield EmptyPayload.
        if (count == 0 || count > size - header) return ParseResult::BadPadding;
        end -= count;
    }
    if (end == header) return ParseResult::EmptyPayload;

    out.marker = (data[1] & 0x80) != 0;
    out.payloadType = data[1] & 0x7F;
    out.sequence = readBe16(data + 2);
    out.timestamp = readBe32(data + 4);
    out.ssrc = readBe32(data + 8);
    out.payload = data + header;
    out.payloadSize = end - header;
    return ParseResult::Ok;
}

}  // namespace rtp

/*
 * Builds RTP packets byte by byte from a Header of field values, reads the fixed header back, and
 * collects callback output, so tests can craft both valid and broken input for the library. feed
 * hands bytes to rtpUnpacketizer from an exact-size copy. Sink and Payloads receive packetizer and
 * unpacketizer output through the user pointer a test registers with the callback.
 */
#pragma once
// Building and reading RTP packets in tests, written apart from the library's own code.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtp/rtp.h"

namespace rtptest {

struct Header {
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    bool marker = false;
    int pt = 96;
    std::uint32_t ssrc = 0x11223344;
    int csrcCount = 0;
    int extensionWords = -1;  // -1: no extension
    int padding = 0;          // bytes of padding, the last one holding the count
};

inline std::string packet(const Header& h, const std::string& payload) {
    std::string p;
    // 0x80 puts 2 in the top two bits, which parse reads back as the version; the padding and
    // extension flags and the low four bits of the CSRC count follow.
    p += char(0x80 | (h.padding ? 0x20 : 0) | (h.extensionWords >= 0 ? 0x10 : 0) | (h.csrcCount & 0x0F));
    p += char((h.marker ? 0x80 : 0) | (h.pt & 0x7F));
    p += char(h.seq >> 8);
    p += char(h.seq);
    for (int s = 24; s >= 0; s -= 8) p += char(h.ts >> s);
    for (int s = 24; s >= 0; s -= 8) p += char(h.ssrc >> s);
    p.append(4 * static_cast<std::size_t>(h.csrcCount), '\x5a');
    if (h.extensionWords >= 0) {
        // Extension header with its length in 32-bit words as a big-endian 16-bit value, then that
        // many words of filler.
        p += "\xbe\xde";
        p += char(h.extensionWords >> 8);
        p += char(h.extensionWords);
        p.append(4 * static_cast<std::size_t>(h.extensionWords), '\x77');
    }
    p += payload;
    if (h.padding) {
        // n bytes of padding are n-1 zeros then n itself: padding 7 ends the packet in six zeros
        // and 0x07.
        p.append(static_cast<std::size_t>(h.padding - 1), '\0');
        p += char(h.padding);
    }
    return p;
}

inline std::string packet(std::uint16_t seq, std::uint32_t ts, bool marker, const std::string& payload) {
    Header h;
    h.seq = seq;
    h.ts = ts;
    h.marker = marker;
    return packet(h, payload);
}

// Feeds bytes from an allocation of exactly their size, so a read past the end is caught by ASan.
inline int feed(RtpHandle h, int type, const std::string& bytes) {
    // An empty input still gets a one-byte buffer, so a real pointer goes in with length 0.
    std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), copy.get());
    return rtpUnpacketizer(h, type, copy.get(), static_cast<int>(bytes.size()));
}

struct Parsed {
    int version, pt;
    bool marker;
    std::uint16_t seq;
    std::uint32_t ts, ssrc;
    std::string payload;
};

// Reads only the fixed 12-byte header, so p needs at least 12 bytes; any CSRCs, extension or
// padding after them come back as part of payload.
inline Parsed parse(const std::string& p) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(p[i]); };
    Parsed r{};
    r.version = b(0) >> 6;
    r.marker = (b(1) & 0x80) != 0;
    r.pt = b(1) & 0x7F;
    r.seq = static_cast<std::uint16_t>((b(2) << 8) | b(3));
    r.ts = (std::uint32_t(b(4)) << 24) | (std::uint32_t(b(5)) << 16) | (std::uint32_t(b(6)) << 8) | b(7);
    r.ssrc = (std::uint32_t(b(8)) << 24) | (std::uint32_t(b(9)) << 16) | (std::uint32_t(b(10)) << 8) | b(11);
    r.payload = p.substr(12);
    return r;
}

// Packets of one packetizer, with each callback's buffer address.
struct Sink {
    // Each callback adds one entry to each vector, so one index matches packet, marker, type and
    // buffer.
    std::vector<std::string> packets;
    std::vector<int> markers;
    std::vector<int> types;
    std::vector<const char*> buffers;

    static void onPacket(char* rtp, int len, int type, int marker, void* user) {
        auto* s = static_cast<Sink*>(user);
        s->packets.emplace_back(rtp, len);
        s->markers.push_back(marker);
        s->types.push_back(type);
        s->buffers.push_back(rtp);
    }
};

// Payloads of one unpacketizer.
struct Payloads {
    std::vector<std::string> units;
    std::vector<int> types;

    static void onPayload(const char* data, int len, int type, void* user) {
        auto* s = static_cast<Payloads*>(user);
        s->units.emplace_back(data, len);
        s->types.push_back(type);
    }
};

inline RtpUnpacketizerStats stats(RtpHandle h) {
    RtpUnpacketizerStats s;
    getRtpUnpacketizerStats(h, &s);
    return s;
}

}  // namespace rtptest

// libFuzzer target for the unpacketizers. The first byte picks the mode (low two bits):
// 0: the rest, behind a start code, is packed and the packets unpacked again, which must give back its
//    NAL units;
// 1: the rest is a series of packets (two-byte big-endian length, then the bytes) fed to a video and an
//    audio unpacketizer;
// 2, 3: the rest is one packet for both.
// Every packet lies in an allocation of exactly its size, so ASan sees any read past its end.

#include <log4cplus/logger.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../h264_clip.h"
#include "rtp/rtp.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Units {
    std::vector<std::string> video;
    static void onPayload(const char* data, int len, int type, void* user) {
        check(data != nullptr && len > 0);
        if (type == MEDIA_VIDEO) {
            check(static_cast<std::size_t>(len) <= rtp::kMaxAccessUnit && len >= 5);
            check(std::memcmp(data, "\0\0\0\1", 4) == 0);
            static_cast<Units*>(user)->video.emplace_back(data, static_cast<std::size_t>(len));
        } else {
            check(type == MEDIA_AUDIO);
        }
    }
};

void feedPackets(const std::uint8_t* data, std::size_t size, bool single) {
    Units units;
    const RtpHandle video = initRtpUnpacketizer(RTP_VIDEO);
    const RtpHandle audio = initRtpUnpacketizer(RTP_AUDIO);
    setRtpUnpacketCallBack(video, RTP_VIDEO, Units::onPayload, &units);
    setRtpUnpacketCallBack(audio, RTP_AUDIO, Units::onPayload, &units);
    std::size_t pos = 0;
    while (size - pos >= (single ? 1u : 2u)) {
        std::size_t len = size - pos;
        if (!single) {
            len = static_cast<std::size_t>((data[pos] << 8) | data[pos + 1]);
            pos += 2;
            if (len > size - pos) len = size - pos;
            if (len == 0) continue;
        }
        std::unique_ptr<char[]> packet(new char[len]);
        std::memcpy(packet.get(), data + pos, len);
        rtpUnpacketizer(video, RTP_VIDEO, packet.get(), static_cast<int>(len));
        rtpUnpacketizer(audio, RTP_AUDIO, packet.get(), static_cast<int>(len));
        pos += len;
    }
    unInitRtpUnpacketizer(video, RTP_VIDEO);
    unInitRtpUnpacketizer(audio, RTP_AUDIO);
}

struct Loop {
    RtpHandle unpacketizer;
    static void onPacket(char* rtp, int len, int type, int, void* user) {
        check(len > 12 && len <= rtp::kMaxPacketSize && type == RTP_VIDEO);
        rtpUnpacketizer(static_cast<Loop*>(user)->unpacketizer, RTP_VIDEO, rtp, len);
    }
};

void roundTrip(const std::uint8_t* data, std::size_t size) {
    const std::string unit =
        std::string("\0\0\0\1", 4) + std::string(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> nals = rtptest::nalUnits(unit);
    // Types 0 and 24..31 never come from an encoder; on the wire they would read as RTP aggregates.
    for (const auto& nal : nals) {
        const int type = nal[0] & 0x1F;
        if (type == 0 || type >= 24) return;
    }
    Units units;
    Loop loop{initRtpUnpacketizer(RTP_VIDEO)};
    setRtpUnpacketCallBack(loop.unpacketizer, RTP_VIDEO, Units::onPayload, &units);
    const RtpHandle packetizer = initRtpPacketizer(MEDIA_VIDEO);
    setRtpPacketCallBack(packetizer, MEDIA_VIDEO, Loop::onPacket, &loop);
    rtpPacketizer(packetizer, MEDIA_VIDEO, unit.data(), static_cast<int>(unit.size()));
    unInitRtpPacketizer(packetizer, MEDIA_VIDEO);
    unInitRtpUnpacketizer(loop.unpacketizer, RTP_VIDEO);
    if (nals.empty()) {
        check(units.video.empty());
    } else {
        check(units.video.size() == 1 && units.video[0] == rtptest::annexB(nals));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every input makes new handles, and each would log its first drop.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int mode = data[0] & 3;
    if (mode == 0) {
        roundTrip(data + 1, size - 1);
    } else {
        feedPackets(data + 1, size - 1, mode >= 2);
    }
    return 0;
}

#pragma once
// RTP library: packetizers cut raw media into RTP packets, unpacketizers rebuild payloads from
// received packets. Every object is reached through an opaque handle created for one type.
//
// Packetizers: type MEDIA_VIDEO (H.264, payload type 96, 90 kHz, single NAL units up to the size limit
// and FU-A above it) and MEDIA_AUDIO (PCMA, payload type 8, 8 kHz). Unpacketizers: type RTP_VIDEO
// (single NAL, STAP-A and FU-A in; one Annex-B access unit out, 4-byte start codes) and RTP_AUDIO (the
// payload of each packet).
//
// Every call of one handle runs its callbacks on the calling thread before it returns. Calls on one
// handle are serialised; a call made from inside that handle's own callback is refused. After
// unInit... returns no callback of that handle runs (when unInit is called from inside the handle's
// own callback, no further callback of the running call follows).

#include <cstddef>
#include <cstdint>

// Media type numbers shared by the media plane.
inline constexpr int MEDIA_AUDIO = 1;  // raw audio (A-law bytes)
inline constexpr int MEDIA_VIDEO = 2;  // raw video (H.264 access unit)
inline constexpr int RTP_AUDIO = 3;    // an audio RTP packet
inline constexpr int RTP_VIDEO = 4;    // a video RTP packet

// Opaque handle; 0 is none. Handles are never reused within a process.
using RtpHandle = std::int64_t;

// One RTP packet; type is RTP_AUDIO or RTP_VIDEO; marker is the packet's marker bit.
using RtpPacketCallBack = void (*)(char* rtp, int len, int type, int marker, void* user);
// One rebuilt payload; type is MEDIA_AUDIO or MEDIA_VIDEO.
using RtpPayloadCallBack = void (*)(const char* data, int len, int type, void* user);

namespace rtp {
inline constexpr int kMaxPacketSize = 1200;  // whole RTP packet, header included
inline constexpr int kHeaderSize = 12;
inline constexpr int kVideoPayloadType = 96;
inline constexpr int kAudioPayloadType = 8;
inline constexpr int kVideoClockRate = 90000;
inline constexpr int kAudioClockRate = 8000;
// Largest access unit the video unpacketizer rebuilds; larger ones are dropped (the camera limit).
inline constexpr std::size_t kMaxAccessUnit = 5242880;
}  // namespace rtp

// Results: 0 success; -1 unknown or released handle; -2 type differs from the handle's; -3 bad
// argument; -4 call refused (made from inside the handle's own callback); -5 the call failed (logged).

// type 1 (MEDIA_AUDIO) or 2 (MEDIA_VIDEO); returns 0 on failure.
RtpHandle initRtpPacketizer(int type);
int unInitRtpPacketizer(RtpHandle handle, int type);
// Packs one complete unit: an H.264 access unit (Annex-B, 3- or 4-byte start codes, the first one may be
// missing) or A-law bytes.
int rtpPacketizer(RtpHandle handle, int type, const char* data, int len);
int setRtpPacketCallBack(RtpHandle handle, int type, RtpPacketCallBack callback, void* user);

// type 3 (RTP_AUDIO) or 4 (RTP_VIDEO); returns 0 on failure.
RtpHandle initRtpUnpacketizer(int type);
int unInitRtpUnpacketizer(RtpHandle handle, int type);
// Takes one received RTP packet; malformed packets and incomplete units are dropped (counted, logged).
int rtpUnpacketizer(RtpHandle handle, int type, const char* rtp, int len);
int setRtpUnpacketCallBack(RtpHandle handle, int type, RtpPayloadCallBack callback, void* user);

// Counters of one unpacketizer, for tests and diagnostics.
struct RtpUnpacketizerStats {
    std::uint64_t packets = 0;    // packets given to it
    std::uint64_t malformed = 0;  // dropped: bad header, padding, payload or NAL type
    std::uint64_t duplicate = 0;  // dropped: repeated or late sequence number
    std::uint64_t units = 0;      // payloads delivered
    std::uint64_t dropped = 0;    // units dropped: incomplete FU-A, oversized access unit
};
int getRtpUnpacketizerStats(RtpHandle handle, RtpUnpacketizerStats* stats);

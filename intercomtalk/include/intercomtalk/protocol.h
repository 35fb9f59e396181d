#pragma once
// Call control between the intercom talk plug-in and an intercom device: one JSON object per UDP
// datagram, member "type" naming the message. Media (RTP, version 2) shares the same sockets and is
// told apart by its first byte; PCMA audio has payload type 8, H.264 video 96.
//
//   plug-in -> device: register {renderId}, heartbeat, unregister, call {from, to}, accept, refuse,
//                      cancel, bye
//   device -> plug-in: registerAck {deviceId}, heartbeatAck, call {from, to}, accept, refuse, busy,
//                      cancel, bye

#include <cstddef>
#include <cstdint>

namespace intercom {

// Settings file next to the plug-in (section [intercom]).
inline constexpr const char* kSettingsFile = "IntercomTalk.ini";
inline constexpr const char* kSettingsSection = "intercom";
// The device's control port (key control_port).
inline constexpr int kDefaultControlPort = 5062;

inline constexpr const char* kRegister = "register";
inline constexpr const char* kRegisterAck = "registerAck";
inline constexpr const char* kUnregister = "unregister";
inline constexpr const char* kHeartbeat = "heartbeat";
inline constexpr const char* kHeartbeatAck = "heartbeatAck";
inline constexpr const char* kCall = "call";
inline constexpr const char* kAccept = "accept";
inline constexpr const char* kRefuse = "refuse";
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kCancel = "cancel";
inline constexpr const char* kBye = "bye";

inline constexpr int kAudioPayloadType = 8;
inline constexpr int kVideoPayloadType = 96;
inline constexpr std::size_t kMaxDatagram = 1500;

inline bool isRtp(const unsigned char* data, std::size_t len) {
    return len >= 12 && (data[0] >> 6) == 2;
}

inline int rtpPayloadType(const unsigned char* data) {
    return data[1] & 0x7f;
}

}  // namespace intercom

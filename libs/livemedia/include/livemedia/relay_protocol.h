#pragma once
// The relay protocol over MQTT; both ends live in this repository (the library and the tests' peer
// simulator). A peer connects with its id as client id. Every topic a peer publishes starts with
// "relay/<its id>/", which the relay's ACL (relay/mosquitto-acl) enforces, so a receiver learns the
// sender from the topic and never from the payload:
//   relay/<id>/presence              retained "online"; "offline" at logout and as the last will
//   relay/<from>/to/<to>/notify      a forwarded text (QoS 1)
//   relay/<from>/to/<to>/video       one H.264 access unit with 4-byte start codes (QoS 0)
//   relay/<from>/to/<to>/audio       16-bit PCM, 8 kHz mono (QoS 0)
// Only presence is retained: the relay's plug-in (relay/retain_guard.cpp) refuses a retained message
// to an inbox. For a relay without it, the library speaks MQTT 5 and subscribes its inbox keeping the
// retain flag: a retained message there (planted for a later login) is never taken, and the receiver
// clears it with an empty retained message (the ACL lets a peer write its own inbox for that).

#include <string>
#include <string_view>

namespace relay {

inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";
inline constexpr const char* kNotify = "notify";
inline constexpr const char* kVideo = "video";
inline constexpr const char* kAudio = "audio";
// Largest payloads taken from the relay.
inline constexpr std::size_t kMaxVideoBytes = 1 << 20;
inline constexpr std::size_t kMaxAudioBytes = 4096;
inline constexpr std::size_t kMaxNotifyBytes = 1024;

// Ids are 1 to 64 letters, digits and "_-.:@": nothing that is a topic separator or wildcard, or a
// brace or parenthesis of the request and notify texts.
inline bool validId(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.' || c == ':' || c == '@';
        if (!ok) return false;
    }
    return true;
}

inline std::string presenceTopic(const std::string& id) {
    return "relay/" + id + "/presence";
}
inline std::string peerTopic(const std::string& from, const std::string& to, const char* kind) {
    return "relay/" + from + "/to/" + to + "/" + kind;
}
// Everything addressed to `id`.
inline std::string inboxFilter(const std::string& id) {
    return "relay/+/to/" + id + "/+";
}

// Splits "relay/<from>/to/<to>/<kind>"; false for any other topic or an invalid sender.
inline bool parsePeerTopic(std::string_view topic, std::string& from, std::string& to, std::string& kind) {
    constexpr std::string_view head = "relay/";
    if (topic.substr(0, head.size()) != head) return false;
    topic.remove_prefix(head.size());
    std::string_view parts[4];
    for (int i = 0; i < 4; ++i) {
        auto slash = topic.find('/');
        if (i < 3 && slash == std::string_view::npos) return false;
        parts[i] = i < 3 ? topic.substr(0, slash) : topic;
        if (i < 3) topic.remove_prefix(slash + 1);
    }
    if (parts[1] != "to" || parts[3].find('/') != std::string_view::npos) return false;
    if (!validId(parts[0]) || !validId(parts[2])) return false;
    from = parts[0];
    to = parts[2];
    kind = parts[3];
    return true;
}

// The id of "relay/<id>/presence"; empty for any other topic.
inline std::string presenceOf(std::string_view topic) {
    constexpr std::string_view head = "relay/", tail = "/presence";
    if (topic.size() <= head.size() + tail.size() || topic.substr(0, head.size()) != head ||
        topic.substr(topic.size() - tail.size()) != tail)
        return {};
    std::string_view id = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    return validId(id) ? std::string(id) : std::string();
}

}  // namespace relay

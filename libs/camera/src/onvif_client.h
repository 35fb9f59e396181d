#pragma once
// The few ONVIF requests a live stream needs: device clock, media service address, profiles and the
// stream address of a profile. SOAP 1.2 over HTTP with a WS-UsernameToken password digest.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace camera {

// Base64(SHA-1(nonce + created + password)), as WS-UsernameToken's PasswordDigest wants it.
std::string passwordDigest(const std::string& nonce, const std::string& created, const std::string& password);
std::string base64Encode(const std::string& bytes);

class OnvifClient {
  public:
    explicit OnvifClient(std::chrono::milliseconds requestTimeout) : timeout_(requestTimeout) {}

    // GetSystemDateAndTime (for the device's clock), GetCapabilities (media address), GetProfiles.
    // 0, or a negative code per failing step (logged).
    int login(const std::string& ip, int port, const std::string& user, const std::string& password);
    // GetStreamUri (RTP-Unicast over RTSP) of the profile with that index. 0, or a negative code.
    int getStreamUri(std::size_t profileIndex, std::string& uri);

    bool loggedIn() const { return !mediaUrl_.empty() && !profiles_.empty(); }
    std::size_t profileCount() const { return profiles_.size(); }
    void reset();

  private:
    int call(const std::string& url, const std::string& action, const std::string& body, bool authenticate,
             std::string& reply);
    std::string envelope(const std::string& body, bool authenticate) const;

    std::chrono::milliseconds timeout_;
    std::string deviceUrl_;
    std::string mediaUrl_;
    std::string user_;
    std::string password_;
    std::vector<std::string> profiles_;
    // Device clock minus ours, in seconds: the digest's creation time must be the device's.
    std::int64_t clockOffset_ = 0;
};

}  // namespace camera

/*
 * Finds this host's IPv4 address as text. localIpv4Toward asks the kernel which source address
 * routes to a given peer. It falls back to firstLocalIpv4, the first up, non-loopback interface
 * address, when the peer is not IPv4 text, the socket fails, or no source comes back.
 * addFirewallRule only logs.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/log.h"

namespace platform {

// Returns an empty string when getifaddrs fails or no interface qualifies. Otherwise the list's
// own order decides which address is first.
std::string firstLocalIpv4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
            found = text;
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

std::string localIpv4Toward(const std::string& peerIp) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    // A name such as "gateway" fails inet_pton, so it goes to the fallback rather than being
    // resolved.
    if (peerIp.empty() || inet_pton(AF_INET, peerIp.c_str(), &peer.sin_addr) != 1) return firstLocalIpv4();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return firstLocalIpv4();
    std::string found;
    // connect() on UDP only picks the route and source address; nothing is sent.
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char text[INET_ADDRSTRLEN];
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            found = text;
    }
    close(fd);
    return found.empty() || found == "0.0.0.0" ? firstLocalIpv4() : found;
}

int addFirewallRule(const std::string& ruleName, const std::string& direction,
                    const std::string& programPath) {
    ZV_LOG_INFO("firewall rule %s (%s) for %s is not managed on Linux; open the ports in the host firewall",
                ruleName.c_str(), direction.c_str(), programPath.c_str());
    // Nothing is changed on the host; every call returns 1.
    return 1;
}

}  // namespace platform

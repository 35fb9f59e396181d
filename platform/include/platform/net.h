#pragma once
// Host addresses and the firewall step.

#include <string>

namespace platform {

// The IPv4 source address the kernel uses toward `peerIp` (a connected UDP socket, no packet sent).
// With an empty or unusable peer: the first up, non-loopback IPv4 of the host. Empty when none.
std::string localIpv4Toward(const std::string& peerIp);
std::string firstLocalIpv4();

// Linux has no per-program firewall rule: this logs that the rule is not managed here and returns 1.
int addFirewallRule(const std::string& ruleName, const std::string& direction,
                    const std::string& programPath);

}  // namespace platform

/*
 * Finds the MAC address text of a network interface. Without a name, the interfaces from
 * if_nameindex and the /proc/net/route text go to pickMacInterface. The address is then read from
 * /sys/class/net/<name>/address, checked, lower-cased and copied out.
 */
#include <net/if.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "nmsdk/nmsdk.h"

namespace nmsdk {

std::string pickMacInterface(std::string_view procNetRoute, const std::vector<std::string>& names) {
    // Lines after the header: Iface Destination Gateway Flags ...; the default route has destination 0.
    std::istringstream in{std::string(procNetRoute)};
    std::string line;
    // Skips the header line.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags;
        if (!(fields >> iface >> destination >> gateway >> flags)) continue;
        // RTF_UP (0x1) must be set.
        if (destination != "00000000" || (std::strtoul(flags.c_str(), nullptr, 16) & 0x1) == 0) continue;
        // A default route on an interface not in names is passed over, and later lines are still
        // read.
        for (const auto& n : names)
            if (n == iface) return iface;
    }
    // Fallback: the first name other than "lo" in system order; empty when names is empty or holds
    // only "lo".
    for (const auto& n : names)
        if (n != "lo") return n;
    return {};
}

}  // namespace nmsdk

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "aa:bb:cc:dd:ee:ff" in lower case, or "" when the text is not one.
std::string normalisedMac(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // 17 characters are six hex pairs and five colons, e.g. "AA:BB:CC:DD:EE:FF" becomes
    // "aa:bb:cc:dd:ee:ff".
    if (text.size() != 17) return {};
    for (std::size_t i = 0; i < text.size(); ++i) {
        char& c = text[i];
        if (i % 3 == 2) {
            if (c != ':') return {};
            continue;
        }
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    }
    return text;
}

bool safeInterfaceName(const std::string& name) {
    // The name becomes a path component under /sys/class/net; IF_NAMESIZE counts the NUL.
    if (name.empty() || name.size() >= IF_NAMESIZE || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos;
}

}  // namespace

extern "C" int nm_get_mac_addr_by_netname(char* out, const char* netName) {
    if (!out) return -1;
    // From here, every failure leaves out as an empty string.
    out[0] = '\0';
    std::string name = netName ? netName : "";
    if (name.empty()) {
        std::vector<std::string> names;
        if (struct if_nameindex* list = if_nameindex()) {
            for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; ++i)
                names.push_back(i->if_name);
            if_freenameindex(list);
        }
        name = nmsdk::pickMacInterface(readAll("/proc/net/route"), names);
    }
    // Also rejects the empty name pickMacInterface returns when no interface qualifies.
    if (!safeInterfaceName(name)) return -2;
    std::string mac = normalisedMac(readAll("/sys/class/net/" + name + "/address"));
    if (mac.empty()) return -2;
    // Writes 18 bytes, the NUL included.
    std::memcpy(out, mac.c_str(), mac.size() + 1);
    return 0;
}

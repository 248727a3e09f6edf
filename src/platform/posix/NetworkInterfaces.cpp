/*
 * Lists the machine's network interfaces with their state and IPv4 address, and names the paths
 * where a Tailscale executable may be found.
 */
#include "platform/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvel::platform {

std::vector<InterfaceAddress> interfaceAddresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    // A failed query looks the same to the caller as a machine without interfaces.
    if (getifaddrs(&list) != 0)
        return out;
    // The system gives one entry per address, so an interface name can appear several times, with
    // `ipv4` left unset for other address families.
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        InterfaceAddress item;
        item.name = entry->ifa_name ? entry->ifa_name : "";
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // ifa_addr may be null for an interface without an address.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            char host[1025] = {};
            if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                            NI_NUMERICHOST) == 0)
                item.ipv4 = host;
        }
        out.push_back(std::move(item));
    }
    freeifaddrs(list);
    return out;
}

std::vector<std::string> tailscaleExecutableCandidates() {
#ifdef __APPLE__
    return {"/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/usr/local/bin/tailscale",
            "/opt/homebrew/bin/tailscale"};
#else
    return {"/usr/bin/tailscale", "/usr/local/bin/tailscale", "/usr/sbin/tailscale"};
#endif
}

} // namespace quorvel::platform

#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

// One entry of the system's interface address list, IPv4 addresses formatted numerically.
struct InterfaceAddress {
    std::string name;
    std::optional<std::string> ipv4; // absent for other families or when formatting failed
    bool up = false;
    bool loopback = false;
};

// The system's list in its own order; empty when it cannot be read.
std::vector<InterfaceAddress> interfaceAddresses();

// Where the Tailscale command-line tool may live, in the order they are tried.
std::vector<std::string> tailscaleExecutableCandidates();

} // namespace quorvel::platform

#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::NetworkInfo {

struct Interface {
    std::string name;
    std::string address;
    bool isWiFi = false;
    std::string label() const;
    bool operator==(const Interface&) const = default;
};

// Up, not loopback, IPv4, not link-local; ranked: en*, Tailscale utun, others, bridge*, other utun.
std::vector<Interface> localAddresses();
// The same ranking over a given scan (stable).
std::vector<Interface> ranked(std::vector<Interface> interfaces);

// 100.64.0.0/10, the shared address space Tailscale uses.
bool isCGNAT(const std::string& address);

std::string pairingAddress(const std::vector<Interface>& interfaces, const std::optional<std::string>& choice,
                           bool bindAllInterfaces);

// The addresses the picker offers and their labels.
struct AddressChoices {
    std::vector<std::string> addresses;
    std::vector<std::pair<std::string, std::string>> labels; // address, label
    std::optional<std::string> tailscaleAddress;
    std::string labelFor(const std::string& address) const;
};
AddressChoices addressChoices(const std::vector<Interface>& interfaces);

// The Tailscale DNS name without its final dot; absent when the tool is missing, fails or takes over 5 s.
std::optional<std::string> tailscaleDNSName();
// Parses the tool's "status --json" output.
std::optional<std::string> tailscaleDNSNameFromStatus(const std::string& json);

} // namespace quorvel::NetworkInfo

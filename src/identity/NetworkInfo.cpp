/*
 * Works out which of the machine's IPv4 addresses a client should be given and how each is
 * described. A scan is filtered and then sorted by kind of interface; pairingAddress and
 * addressChoices take such a list and rely on its order, since the first entry is the default.
 * Separately, the Tailscale tool is run for the machine's DNS name, and a failure there gives no
 * name.
 */
#include "identity/NetworkInfo.h"

#include "base/JSONCoding.h"
#include "base/Text.h"
#include "platform/Files.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Process.h"

#include <algorithm>

namespace quorvel::NetworkInfo {

namespace {
bool startsWith(const std::string& s, std::string_view prefix) {
    return s.rfind(prefix, 0) == 0;
}

int rank(const Interface& i) {
    if (startsWith(i.name, "en"))
        return 0;
    if (startsWith(i.name, "utun") && isCGNAT(i.address))
        return 1;
    if (startsWith(i.name, "bridge"))
        return 3;
    if (startsWith(i.name, "utun"))
        return 4;
    return 2;
}

constexpr const char* emDash = " \u2014 ";
} // namespace

std::string Interface::label() const {
    if (startsWith(name, "utun") && isCGNAT(address))
        return address + emDash + "Tailscale, reachable anywhere";
    // Must come before the "en" test, which would also match a Wi-Fi interface named en0 and call
    // it Ethernet.
    if (isWiFi)
        return address + emDash + "Wi-Fi";
    if (startsWith(name, "en"))
        return address + emDash + "Ethernet";
    if (startsWith(name, "utun"))
        return address + emDash + "VPN";
    return address + emDash + name;
}

std::vector<Interface> ranked(std::vector<Interface> interfaces) {
    // Stable, so interfaces of equal rank keep the order of the scan and the default address does
    // not depend on the sort.
    std::stable_sort(interfaces.begin(), interfaces.end(),
                     [](const Interface& a, const Interface& b) { return rank(a) < rank(b); });
    return interfaces;
}

std::vector<Interface> localAddresses() {
    std::vector<Interface> out;
    for (const auto& entry : platform::interfaceAddresses()) {
        if (!entry.up || entry.loopback || !entry.ipv4)
            continue;
        if (startsWith(*entry.ipv4, "169.254."))
            continue;
        out.push_back(Interface{entry.name, *entry.ipv4, entry.name == "en0"});
    }
    return ranked(std::move(out));
}

bool isCGNAT(const std::string& address) {
    std::vector<long> numbers;
    size_t start = 0;
    while (start <= address.size()) {
        size_t dot = address.find('.', start);
        std::string piece = address.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // One past the end stops the loop after the last part, which has no dot behind it.
        start = dot == std::string::npos ? address.size() + 1 : dot + 1;
        if (piece.empty())
            continue;
        // A part of more than nine digits is no part of an address.
        if (auto number = Text::parseUInt64(piece); number && piece.size() <= 9)
            numbers.push_back(static_cast<long>(*number));
    }
    return numbers.size() == 4 && numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127;
}

std::string pairingAddress(const std::vector<Interface>& interfaces, const std::optional<std::string>& choice,
                           bool bindAllInterfaces) {
    // A listener bound to loopback alone cannot be reached at another address, so the choice is
    // ignored.
    if (!bindAllInterfaces)
        return "127.0.0.1";
    // A choice counts only while some interface still has that address; loopback is accepted
    // without a match because scans leave it out. A stale choice falls through to the best-ranked
    // address.
    if (choice && !choice->empty()) {
        if (*choice == "127.0.0.1")
            return *choice;
        for (const auto& i : interfaces)
            if (i.address == *choice)
                return *choice;
    }
    if (!interfaces.empty())
        return interfaces.front().address;
    return "127.0.0.1";
}

std::string AddressChoices::labelFor(const std::string& address) const {
    for (const auto& [a, label] : labels)
        if (a == address)
            return label;
    return address;
}

AddressChoices addressChoices(const std::vector<Interface>& interfaces) {
    AddressChoices choices;
    auto addAddress = [&](const std::string& a) {
        if (std::find(choices.addresses.begin(), choices.addresses.end(), a) == choices.addresses.end())
            choices.addresses.push_back(a);
    };
    for (const auto& i : interfaces)
        addAddress(i.address);
    // Added last, so the list is never empty, yet loopback is not the first offer while an
    // interface has an address.
    addAddress("127.0.0.1");
    choices.labels.emplace_back("127.0.0.1",
                                std::string("127.0.0.1") + emDash + "this Mac only, for an SSH tunnel");
    for (const auto& i : interfaces) {
        auto existing = std::find_if(choices.labels.begin(), choices.labels.end(),
                                     [&](const auto& entry) { return entry.first == i.address; });
        // The last interface with an address gives it its label, while its place stays that of the
        // first: one address on en0 and then bridge0 is listed once, labelled for bridge0.
        if (existing != choices.labels.end())
            existing->second = i.label();
        else
            choices.labels.emplace_back(i.address, i.label());
    }
    for (const auto& i : interfaces) {
        if (startsWith(i.name, "utun") && isCGNAT(i.address)) {
            choices.tailscaleAddress = i.address;
            break;
        }
    }
    return choices;
}

std::optional<std::string> tailscaleDNSNameFromStatus(const std::string& text) {
    Json json;
    try {
        json = JSONCoding::decode(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The decoding's try block has ended, so from here each type is checked before it is read,
    // instead of letting the JSON library throw.
    if (!json.is_object())
        return std::nullopt;
    auto self = json.find("Self");
    if (self == json.end() || !self->is_object())
        return std::nullopt;
    auto name = self->find("DNSName");
    if (name == self->end() || !name->is_string())
        return std::nullopt;
    std::string dns = name->get<std::string>();
    // Status output writes the name fully qualified: "mac.example.ts.net." becomes
    // "mac.example.ts.net". A lone dot becomes empty and counts as absent.
    if (!dns.empty() && dns.back() == '.')
        dns.pop_back();
    if (dns.empty())
        return std::nullopt;
    return dns;
}

std::optional<std::string> tailscaleDNSName() {
    for (const auto& path : platform::tailscaleExecutableCandidates()) {
        if (!platform::isExecutableFile(path))
            continue;
        platform::ProcessOptions options;
        // The lookup holds the TLS identity's queue; a hung tool must not hold it for long.
        options.timeout = std::chrono::seconds(5);
        auto result = platform::runProcess(path, {"status", "--json"}, options);
        // The first executable found decides. Its failure ends the lookup instead of trying the
        // next path, so the wait is bounded by one timeout.
        if (!result || !result->succeeded())
            return std::nullopt;
        return tailscaleDNSNameFromStatus(result->standardOutput);
    }
    return std::nullopt;
}

} // namespace quorvel::NetworkInfo

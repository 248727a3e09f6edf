#pragma once

#include "platform/BonjourAdvertiser.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

// How clients on the local network find a listening agent: a DNS-SD service named after the computer,
// with the server identity, the version, TLS and the certificate's pin in its TXT record.
struct ListenerAdvertisement {
    static constexpr const char* serviceType = "_quorvel._tcp";
    // When the computer has no name of its own.
    static constexpr const char* fallbackName = "Quorvel";

    std::string serverId;
    std::optional<std::string> fingerprint;

    platform::BonjourAdvertiser::Service record(uint16_t port, std::optional<std::string> computerName) const;
    // Advertises the listener on `port` for as long as the returned object lives.
    std::unique_ptr<platform::BonjourAdvertiser> advertise(uint16_t port) const;
};

} // namespace quorvel

/*
 * Builds the DNS-SD record for a listening port and hands it to the platform's advertiser, with a
 * callback that logs failures instead of passing them on.
 */
#include "service/ListenerAdvertisement.h"

#include "base/Log.h"
#include "platform/SystemInfo.h"

namespace quorvel {

// The caller looks up the name, so building a record asks the system nothing.
platform::BonjourAdvertiser::Service
ListenerAdvertisement::record(uint16_t port, std::optional<std::string> computerName) const {
    platform::BonjourAdvertiser::Service service;
    service.name = computerName.value_or(fallbackName);
    service.type = serviceType;
    service.port = port;
    service.txt = {{"id", serverId}, {"v", QUORVEL_VERSION}, {"tls", "1"}};
    // Without a fingerprint the key is left out, not sent empty.
    if (fingerprint)
        service.txt["fp"] = *fingerprint;
    return service;
}

std::unique_ptr<platform::BonjourAdvertiser> ListenerAdvertisement::advertise(uint16_t port) const {
    // Without a DNS-SD daemon the agent still serves; clients pair with the pairing string instead.
    return platform::BonjourAdvertiser::advertise(
        record(port, platform::computerName()),
        [](const std::string& reason) { Log::write("could not advertise over DNS-SD: %@", {reason}); });
}

} // namespace quorvel

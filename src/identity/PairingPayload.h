#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

class Config;
class TLSIdentity;

// The one line a user copies into the PC client: "quorlink://" and the payload as unpadded URL-safe Base64
// JSON.
struct PairingPayload {
    std::string host;
    uint16_t port = 0;
    std::string token;
    std::string name;
    std::optional<std::string> fingerprint;

    std::string pairingString() const;
    // Reads a pairing string back; absent when it is not one.
    static std::optional<PairingPayload> parse(const std::string& pairingString);

    // The payload for `host`: port and token from the settings, this computer's name ("Mac" when it
    // has none), and the fingerprint (reading it may generate the identity).
    static PairingPayload current(Config& config, TLSIdentity& identity, const std::string& host);
};

} // namespace quorvel

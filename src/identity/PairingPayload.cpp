/*
 * Turns connection details into one line of text and back. The fields become a JSON object, which
 * is written as unpadded base64url behind a fixed prefix; parse undoes these steps and returns
 * nothing for text it cannot read. The details to be shared are gathered from the settings, the
 * identity and the computer's name, with the host supplied by the caller.
 */
#include "identity/PairingPayload.h"

#include "base/Encoding.h"
#include "base/JSONCoding.h"
#include "identity/TLSIdentity.h"
#include "platform/SystemInfo.h"
#include "settings/Config.h"

namespace quorvel {

namespace {
constexpr std::string_view prefix = "quorlink://";
}

std::string PairingPayload::pairingString() const {
    Json json = Json::object();
    json["host"] = host;
    json["port"] = port;
    json["token"] = token;
    json["name"] = name;
    // Left out when absent, not written as null: parse reads a fingerprint that is present as a
    // string, and a null would make it reject the whole text.
    if (fingerprint)
        json["fingerprint"] = *fingerprint;
    std::string encoded;
    try {
        encoded = JSONCoding::encode(json);
    } catch (const std::exception&) {
        return "";
    }
    // Clients decode this text byte for byte and expect forward slashes escaped, as their encoder writes
    // them. A "/" can only stand inside a string of the encoded JSON, where "\/" is the same character.
    std::string escaped;
    escaped.reserve(encoded.size() + 8);
    for (char c : encoded) {
        // A token of ab/c thus appears as ab\/c in the JSON, and decoding gives back ab/c.
        if (c == '/')
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return std::string(prefix) + Encoding::base64URLNoPadding(Encoding::bytesOf(escaped));
}

std::optional<PairingPayload> PairingPayload::parse(const std::string& text) {
    if (text.rfind(prefix, 0) != 0)
        return std::nullopt;
    auto bytes = Encoding::decodeBase64(std::string_view(text).substr(prefix.size()));
    if (!bytes)
        return std::nullopt;
    try {
        Json json = JSONCoding::decode(std::span<const uint8_t>(*bytes));
        if (!json.is_object())
            return std::nullopt;
        PairingPayload p;
        // A missing key or a value of the wrong type throws, and the handler below turns that into
        // an absent result, so a half-filled payload is never returned.
        p.host = json.at("host").get<std::string>();
        p.port = json.at("port").get<uint16_t>();
        p.token = json.at("token").get<std::string>();
        p.name = json.at("name").get<std::string>();
        if (json.contains("fingerprint"))
            p.fingerprint = json.at("fingerprint").get<std::string>();
        return p;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

PairingPayload PairingPayload::current(Config& config, TLSIdentity& identity, const std::string& host) {
    PairingPayload p;
    p.host = host;
    // Port and token come from one snapshot, so a settings change in between cannot pair an old
    // port with a new token.
    const Config::Settings settings = config.settings();
    p.port = settings.port;
    p.token = settings.token;
    p.name = platform::computerName().value_or("Mac");
    p.fingerprint = identity.fingerprint();
    return p;
}

} // namespace quorvel

#pragma once

#include "base/JSONCoding.h"
#include "base/Result.h"
#include "base/SerialQueue.h"
#include "settings/SponsorDecision.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

// The agent's settings: config.json in the support directory, loaded once, rewritten after every change.
class Config {
public:
    struct LoadFailure {
        std::string path;
        std::string reason;
    };

    // The stored settings, one field per key of config.json.
    struct Settings {
        uint16_t port = 8787;
        std::string token;
        std::string serverId;
        bool bindAllInterfaces = true;
        bool advertiseBonjour = true;
        std::optional<std::string> pairingAddress;
        int64_t pollIntervalMs = 1500;
        bool launchAtLogin = false;
        bool keptPreviousInstall = false;
        bool useSnapshot = false;
        bool allowSending = true;
        std::optional<Date> firstUsedAt;
        std::optional<SponsorDecision> sponsorDecision;
        std::optional<std::string> tlsKeychainPassword;
        int64_t sendLimitPerWindow = 1000;
        int64_t sendWindowHours = 12;
        int64_t sendBurstPerMinute = 20;
        // The full-text index of the messages in the support directory; off deletes it.
        bool searchIndex = true;
        // The image decoders: how many at once (absent: one per two cores, at most four), the memory each may
        // map, and the largest picture they decode. Written only when set.
        std::optional<int64_t> imageDecoders;
        std::optional<int64_t> imageDecoderMemoryMiB;
        std::optional<int64_t> imageMaxMegapixels;
        std::optional<int64_t> imageMaxSide;
        // The conversions kept in the support directory, in MiB (absent: 512; 0 keeps none).
        std::optional<int64_t> conversionCacheMiB;
        // At most this many client connections at once (the listener refuses more); absent for the
        // server's default, which stays under the descriptor limit.
        std::optional<int64_t> maxConnections;

        // config.json: every key spelled as named, keys sorted, pretty-printed.
        std::string encode() const;
        // Bad input, saying which, when the text is no JSON object, a required key is missing or a value
        // has the wrong type.
        static Result<Settings> decode(std::string_view text);
    };

    static constexpr const char* fileName = "config.json";
    static constexpr const char* supportDirectoryVariable = "QUORVEL_SUPPORT_DIR";

    // Loads (or creates) config.json in the directory.
    explicit Config(std::string supportDirectory);
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // QUORVEL_SUPPORT_DIR with "~" expanded when set and non-empty, else the platform's location.
    static std::string resolveSupportDirectory();
    static bool isUsingOverriddenStorage();

    const std::string& supportDirectory() const { return m_supportDirectory; }
    std::string filePath() const { return m_supportDirectory + "/" + fileName; }
    const std::optional<LoadFailure>& loadFailure() const { return m_loadFailure; }

    // The settings as they are read back: the stored values, with the smallest usable poll interval, send
    // limit, window and burst put in place of smaller ones.
    Settings settings();

    // Applies the change to the stored settings and writes the file before returning. A send limit below 1
    // is stored as 1, and a kept previous install stays kept. When the file cannot be written nothing
    // changes, the failure is logged, and it is returned with the system's reason.
    Result<void> mutate(const std::function<void(Settings&)>& change);
    // Stores a new token through mutate and returns it, or the reason it could not be written.
    Result<std::string> regenerateToken();
    // Constant-time comparison with the stored token.
    bool tokenMatches(std::string_view presented);

    // 32 secure random bytes in URL-safe Base64 without padding: 43 characters.
    static std::string makeToken();
    static std::string makeServerId();

private:
    Result<void> persistOnQueue(const Settings& settings);

    SerialQueue m_queue{"relay.config"};
    std::string m_supportDirectory;
    Settings m_settings;
    std::optional<LoadFailure> m_loadFailure;
};

} // namespace quorvel

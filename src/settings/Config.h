#pragma once

#include "base/JSONCoding.h"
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

    struct Storage {
        int64_t port = 8787;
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

        // config.json: every key spelled as named, keys sorted, pretty-printed.
        std::string encode() const;
        // Throws JSONCoding::DecodingError when a required key is missing or a value has the wrong type.
        static Storage decode(std::string_view text);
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

    uint16_t port();
    std::string token();
    std::string serverId();
    bool bindAllInterfaces();
    bool advertiseBonjour();
    std::optional<std::string> pairingAddress();
    int64_t pollIntervalMs();
    bool launchAtLogin();
    bool keptPreviousInstall();
    bool useSnapshot();
    bool allowSending();
    std::optional<Date> firstUsedAt();
    std::optional<SponsorDecision> sponsorDecision();
    std::optional<std::string> tlsKeychainPassword();
    int64_t sendLimitPerWindow();
    int64_t sendWindowHours();
    int64_t sendBurstPerMinute();

    void setPort(uint16_t port);
    void setBindAllInterfaces(bool value);
    void setAdvertiseBonjour(bool value);
    void setPairingAddress(std::optional<std::string> value);
    void setPollIntervalMs(int64_t value);
    void setLaunchAtLogin(bool value);
    void markKeptPreviousInstall();
    void setUseSnapshot(bool value);
    void setAllowSending(bool value);
    void setFirstUsedAt(std::optional<Date> value);
    void setSponsorDecision(std::optional<SponsorDecision> value);
    void setTLSKeychainPassword(std::optional<std::string> value);
    void setSendLimitPerWindow(int64_t value);

    // Applies the change and writes the file before returning.
    void mutate(const std::function<void(Storage&)>& change);
    std::string regenerateToken();
    // Constant-time comparison with the stored token.
    bool tokenMatches(std::string_view presented);

    // 32 secure random bytes in URL-safe Base64 without padding: 43 characters.
    static std::string makeToken();
    static std::string makeServerId();

private:
    template <class T> T read(T Storage::*field) {
        return m_queue.sync([&] { return m_storage.*field; });
    }
    void persistLocked();

    SerialQueue m_queue{"relay.config"};
    std::string m_supportDirectory;
    Storage m_storage;
    std::optional<LoadFailure> m_loadFailure;
};

} // namespace quorvel

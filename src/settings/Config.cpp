#include "settings/Config.h"

#include "base/Encoding.h"
#include "base/Log.h"
#include "platform/Files.h"
#include "platform/SystemInfo.h"

#include <algorithm>
#include <cstdlib>

namespace quorvel {

namespace {

using JSONCoding::DecodingError;

// The read-back rule: values below these are read as these.
struct LowerBound {
    // A pointer to member, so that `settings()` can apply all the bounds in one loop; a new bound
    // needs just a row in the table.
    int64_t Config::Settings::*field;
    int64_t least;
};
// A stored poll interval of 100 reads back as 250, while the file goes on saying 100.
constexpr LowerBound lowerBounds[] = {
    {&Config::Settings::pollIntervalMs, 250},
    {&Config::Settings::sendLimitPerWindow, 1},
    {&Config::Settings::sendWindowHours, 1},
    {&Config::Settings::sendBurstPerMinute, 1},
};

} // namespace

std::string Config::Settings::encode() const {
    // nlohmann::json (not ordered) keeps keys sorted, which is the order the file is written in.
    nlohmann::json json = nlohmann::json::object();
    json["port"] = port;
    json["token"] = token;
    json["serverId"] = serverId;
    json["bindAllInterfaces"] = bindAllInterfaces;
    json["advertiseBonjour"] = advertiseBonjour;
    if (pairingAddress)
        json["pairingAddress"] = *pairingAddress;
    json["pollIntervalMs"] = pollIntervalMs;
    json["launchAtLogin"] = launchAtLogin;
    json["keptPreviousInstall"] = keptPreviousInstall;
    json["useSnapshot"] = useSnapshot;
    json["allowSending"] = allowSending;
    if (firstUsedAt)
        json["firstUsedAt"] = JSONCoding::formatDate(*firstUsedAt);
    if (sponsorDecision)
        json["sponsorDecision"] = nlohmann::json::parse(sponsorDecision->toStoredJSON().dump());
    if (tlsKeychainPassword)
        json["tlsKeychainPassword"] = *tlsKeychainPassword;
    json["sendLimitPerWindow"] = sendLimitPerWindow;
    json["sendWindowHours"] = sendWindowHours;
    json["sendBurstPerMinute"] = sendBurstPerMinute;
    json["searchIndex"] = searchIndex;
    for (auto [key, value] :
         {std::pair{"imageDecoders", &imageDecoders},
          std::pair{"imageDecoderMemoryMiB", &imageDecoderMemoryMiB},
          std::pair{"imageMaxMegapixels", &imageMaxMegapixels}, std::pair{"imageMaxSide", &imageMaxSide},
          std::pair{"conversionCacheMiB", &conversionCacheMiB}})
        if (*value)
            json[key] = **value;
    if (maxConnections)
        json["maxConnections"] = *maxConnections;
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

Config::Settings decodeOrThrow(std::string_view bytes) {
    using Settings = Config::Settings;
    Json object = JSONCoding::decode(bytes);
    if (!object.is_object())
        throw DecodingError("the settings are not a JSON object");
    // config.json names its keys as the fields are named, so no case conversion applies here.
    JSONFields fields(object, JSONFields::Keys::asNamed);
    Settings s;
    int64_t port = fields.requiredInt("port");
    if (port < 0 || port > 65535)
        throw DecodingError("the value of \"port\" is not a port number from 0 to 65535");
    s.port = static_cast<uint16_t>(port);
    s.token = fields.requiredString("token");
    s.serverId = fields.requiredString("serverId");
    s.bindAllInterfaces = fields.requiredBool("bindAllInterfaces");
    s.advertiseBonjour = fields.requiredBool("advertiseBonjour");
    s.pairingAddress = fields.optionalString("pairingAddress");
    s.pollIntervalMs = fields.requiredInt("pollIntervalMs");
    s.launchAtLogin = fields.requiredBool("launchAtLogin");
    s.keptPreviousInstall = fields.requiredBool("keptPreviousInstall");
    s.useSnapshot = fields.requiredBool("useSnapshot");
    s.allowSending = fields.requiredBool("allowSending");
    s.firstUsedAt = fields.optionalDate("firstUsedAt");
    if (const Json* decision = fields.value("sponsorDecision"))
        s.sponsorDecision = SponsorDecision::fromStoredJSON(*decision);
    s.tlsKeychainPassword = fields.optionalString("tlsKeychainPassword");
    s.sendLimitPerWindow = fields.requiredInt("sendLimitPerWindow");
    s.sendWindowHours = fields.requiredInt("sendWindowHours");
    s.sendBurstPerMinute = fields.requiredInt("sendBurstPerMinute");
    // Files written before the index existed lack it.
    s.searchIndex = fields.optionalBool("searchIndex").value_or(true);
    s.imageDecoders = fields.optionalInt("imageDecoders");
    s.imageDecoderMemoryMiB = fields.optionalInt("imageDecoderMemoryMiB");
    s.imageMaxMegapixels = fields.optionalInt("imageMaxMegapixels");
    s.imageMaxSide = fields.optionalInt("imageMaxSide");
    s.conversionCacheMiB = fields.optionalInt("conversionCacheMiB");
    s.maxConnections = fields.optionalInt("maxConnections");
    return s;
}

} // namespace

// The boundary between exceptions and results: callers get a bad-input error carrying the
// exception's text.
Result<Config::Settings> Config::Settings::decode(std::string_view bytes) {
    try {
        return decodeOrThrow(bytes);
    } catch (const std::exception& e) {
        return Error::badInput(e.what());
    }
}

std::string Config::makeToken() {
    return Encoding::base64URLNoPadding(Encoding::secureRandomBytes(32));
}

std::string Config::makeServerId() {
    return Encoding::randomUUID();
}

// An empty variable counts as unset.
std::string Config::resolveSupportDirectory() {
    const char* value = std::getenv(supportDirectoryVariable);
    if (value && *value) {
        std::string path(value);
        // Just the first character is replaced, so the slash after it stays: "~/agent" with the
        // home "/Users/me" gives "/Users/me/agent".
        if (path[0] == '~')
            path = platform::homeDirectory() + path.substr(1);
        return path;
    }
    return platform::defaultSupportDirectory();
}

// Must test the variable just as `resolveSupportDirectory` does, because the folder migration
// relies on both answers agreeing.
bool Config::isUsingOverriddenStorage() {
    const char* value = std::getenv(supportDirectoryVariable);
    return value && *value;
}

Config::Config(std::string supportDirectory) : m_supportDirectory(std::move(supportDirectory)) {
    // Keeps `filePath()` from getting a double slash. The size check leaves the root directory "/"
    // as it is.
    while (m_supportDirectory.size() > 1 && m_supportDirectory.back() == '/')
        m_supportDirectory.pop_back();
    m_queue.sync([&] {
        // The directory holds the token and the user's messages: owner only. A folder that cannot be made
        // shows as the failed write of config.json below.
        (void)platform::createDirectories(m_supportDirectory, 0700);
        (void)platform::createDirectories(m_supportDirectory + "/uploads", 0700);
        // Made before the file is read: a file that loads replaces it, while a first start or a
        // failed load keeps it.
        m_settings.serverId = makeServerId();
        const std::string path = filePath();
        if (platform::fileExists(path)) {
            auto bytes = platform::readFile(path);
            if (!bytes) {
                // Returning here skips the write at the end, which would otherwise put defaults
                // over a file the user may still repair.
                m_loadFailure =
                    LoadFailure{path, "The file could not be read: " + bytes.error().code().message() + "."};
                return;
            }
            auto decoded = Settings::decode(*bytes);
            if (!decoded) {
                m_loadFailure =
                    LoadFailure{path, "The file is not usable: " + decoded.error().description() + "."};
                return;
            }
            m_settings = std::move(decoded).value();
        }
        m_loadFailure.reset();
        // True on a first start, and also for a file whose token is empty. The write that follows
        // happens on each successful load, so keys the file lacked are filled in.
        if (m_settings.token.empty())
            m_settings.token = makeToken();
        // A failure is logged there; the agent runs on the settings in memory.
        (void)persistOnQueue(m_settings);
    });
}

// Must run on `m_queue`. It takes the settings to write as an argument, so that `mutate` can try a
// candidate before it becomes `m_settings`.
Result<void> Config::persistOnQueue(const Settings& settings) {
    // The file that could not be used stays exactly as it is.
    if (m_loadFailure)
        return Error("The settings were not saved, because " + m_loadFailure->path + " could not be used.");
    Result<void> written = platform::writeFileAtomically(filePath(), settings.encode(), 0600);
    if (written)
        written = platform::setPermissions(filePath(), 0600);
    if (!written)
        Log::write("could not write %@: %@", {filePath(), written.error().code().message()});
    return written;
}

// The bounds are applied to the caller's copy, outside the queue, and never to `m_settings`.
Config::Settings Config::settings() {
    Settings s = m_queue.sync([&] { return m_settings; });
    for (const auto& bound : lowerBounds)
        s.*bound.field = std::max(s.*bound.field, bound.least);
    return s;
}

// Reading, changing, writing and taking over form one step on the queue, so two changes cannot
// start from the same settings and lose one another.
Result<void> Config::mutate(const std::function<void(Settings&)>& change) {
    return m_queue.sync([&]() -> Result<void> {
        // Starts from the stored values, not from `settings()`, whose raised values would
        // otherwise end up in the file.
        Settings next = m_settings;
        change(next);
        // Only a changed limit is raised, so that a change of something else writes the stored one back.
        if (next.sendLimitPerWindow != m_settings.sendLimitPerWindow)
            next.sendLimitPerWindow = std::max<int64_t>(next.sendLimitPerWindow, 1);
        // Once true this stays true, whatever `change` sets.
        next.keptPreviousInstall = next.keptPreviousInstall || m_settings.keptPreviousInstall;
        // Applied only once written: settings that held in memory alone would vanish at the next start.
        if (auto written = persistOnQueue(next); !written)
            return written;
        m_settings = std::move(next);
        return {};
    });
}

Result<std::string> Config::regenerateToken() {
    std::string token = makeToken();
    if (auto written = mutate([&](Settings& s) { s.token = token; }); !written)
        return written.error();
    return token;
}

// Reads the stored token at each call, so a new token counts at once without a restart. Tokens of
// different length are refused before any byte is compared.
bool Config::tokenMatches(std::string_view presented) {
    std::string stored = m_queue.sync([&] { return m_settings.token; });
    if (stored.size() != presented.size())
        return false;
    // Collects the differing bits of all positions instead of stopping at the first mismatch, so
    // the time taken does not tell where it was. 'a' against 'b' leaves 3 here, and no later match
    // can clear it.
    unsigned char difference = 0;
    for (size_t i = 0; i < stored.size(); ++i)
        difference |= static_cast<unsigned char>(stored[i] ^ presented[i]);
    return difference == 0;
}

} // namespace quorvel

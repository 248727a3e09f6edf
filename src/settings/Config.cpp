#include "settings/Config.h"

#include "base/Encoding.h"
#include "platform/Files.h"
#include "platform/SystemInfo.h"

#include <algorithm>
#include <cstdlib>

namespace quorvel {

namespace {

using JSONCoding::DecodingError;

// The file is read key by key with the names exactly as stored, so no case conversion applies here.
const Json& requiredKey(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        throw DecodingError(std::string("the required key \"") + key + "\" is missing");
    return *it;
}

[[noreturn]] void wrongType(const char* key, const char* expected) {
    throw DecodingError(std::string("the value of \"") + key + "\" is not " + expected);
}

int64_t integer(const Json& object, const char* key) {
    const Json& v = requiredKey(object, key);
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        wrongType(key, "a 64-bit integer");
    if (!v.is_number_integer())
        wrongType(key, "an integer");
    return v.get<int64_t>();
}

bool boolean(const Json& object, const char* key) {
    const Json& v = requiredKey(object, key);
    if (!v.is_boolean())
        wrongType(key, "true or false");
    return v.get<bool>();
}

std::string text(const Json& object, const char* key) {
    const Json& v = requiredKey(object, key);
    if (!v.is_string())
        wrongType(key, "a string");
    return v.get<std::string>();
}

bool present(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
    if (!present(object, key))
        return std::nullopt;
    return text(object, key);
}

} // namespace

std::string Config::Storage::encode() const {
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
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Config::Storage Config::Storage::decode(std::string_view bytes) {
    Json object = JSONCoding::decode(bytes);
    if (!object.is_object())
        throw DecodingError("the settings are not a JSON object");
    Storage s;
    int64_t port = integer(object, "port");
    if (port < 0 || port > 65535)
        wrongType("port", "a port number from 0 to 65535");
    s.port = port;
    s.token = text(object, "token");
    s.serverId = text(object, "serverId");
    s.bindAllInterfaces = boolean(object, "bindAllInterfaces");
    s.advertiseBonjour = boolean(object, "advertiseBonjour");
    s.pairingAddress = optionalText(object, "pairingAddress");
    s.pollIntervalMs = integer(object, "pollIntervalMs");
    s.launchAtLogin = boolean(object, "launchAtLogin");
    s.keptPreviousInstall = boolean(object, "keptPreviousInstall");
    s.useSnapshot = boolean(object, "useSnapshot");
    s.allowSending = boolean(object, "allowSending");
    if (auto first = optionalText(object, "firstUsedAt")) {
        s.firstUsedAt = JSONCoding::parseDate(*first);
        if (!s.firstUsedAt)
            wrongType("firstUsedAt", "a date in the form 2024-03-05T14:07:09Z");
    }
    if (present(object, "sponsorDecision"))
        s.sponsorDecision = SponsorDecision::fromStoredJSON(object["sponsorDecision"]);
    s.tlsKeychainPassword = optionalText(object, "tlsKeychainPassword");
    s.sendLimitPerWindow = integer(object, "sendLimitPerWindow");
    s.sendWindowHours = integer(object, "sendWindowHours");
    s.sendBurstPerMinute = integer(object, "sendBurstPerMinute");
    return s;
}

std::string Config::makeToken() {
    return Encoding::base64URLNoPadding(Encoding::secureRandomBytes(32));
}

std::string Config::makeServerId() {
    return Encoding::randomUUID();
}

std::string Config::resolveSupportDirectory() {
    const char* value = std::getenv(supportDirectoryVariable);
    if (value && *value) {
        std::string path(value);
        if (path[0] == '~')
            path = platform::homeDirectory() + path.substr(1);
        return path;
    }
    return platform::defaultSupportDirectory();
}

bool Config::isUsingOverriddenStorage() {
    const char* value = std::getenv(supportDirectoryVariable);
    return value && *value;
}

Config::Config(std::string supportDirectory) : m_supportDirectory(std::move(supportDirectory)) {
    while (m_supportDirectory.size() > 1 && m_supportDirectory.back() == '/')
        m_supportDirectory.pop_back();
    m_queue.sync([&] {
        // The directory holds the token and the user's messages: owner only.
        platform::createDirectories(m_supportDirectory, 0700);
        platform::createDirectories(m_supportDirectory + "/uploads", 0700);
        m_storage.serverId = makeServerId();
        const std::string path = filePath();
        if (platform::fileExists(path)) {
            std::string error;
            auto bytes = platform::readFile(path, &error);
            if (!bytes) {
                m_loadFailure = LoadFailure{path, "The file could not be read: " + error + "."};
                return;
            }
            try {
                m_storage = Storage::decode(*bytes);
            } catch (const std::exception& e) {
                m_loadFailure = LoadFailure{path, std::string("The file is not usable: ") + e.what() + "."};
                return;
            }
        }
        m_loadFailure.reset();
        if (m_storage.token.empty())
            m_storage.token = makeToken();
        persistLocked();
    });
}

void Config::persistLocked() {
    if (m_loadFailure)
        return;
    // Failures are ignored: the agent keeps working with the record in memory.
    platform::writeFileAtomically(filePath(), m_storage.encode(), 0600);
    platform::setPermissions(filePath(), 0600);
}

void Config::mutate(const std::function<void(Storage&)>& change) {
    m_queue.sync([&] {
        change(m_storage);
        persistLocked();
    });
}

uint16_t Config::port() {
    return static_cast<uint16_t>(read(&Storage::port));
}
std::string Config::token() {
    return read(&Storage::token);
}
std::string Config::serverId() {
    return read(&Storage::serverId);
}
bool Config::bindAllInterfaces() {
    return read(&Storage::bindAllInterfaces);
}
bool Config::advertiseBonjour() {
    return read(&Storage::advertiseBonjour);
}
std::optional<std::string> Config::pairingAddress() {
    return read(&Storage::pairingAddress);
}
int64_t Config::pollIntervalMs() {
    return std::max<int64_t>(read(&Storage::pollIntervalMs), 250);
}
bool Config::launchAtLogin() {
    return read(&Storage::launchAtLogin);
}
bool Config::keptPreviousInstall() {
    return read(&Storage::keptPreviousInstall);
}
bool Config::useSnapshot() {
    return read(&Storage::useSnapshot);
}
bool Config::allowSending() {
    return read(&Storage::allowSending);
}
std::optional<Date> Config::firstUsedAt() {
    return read(&Storage::firstUsedAt);
}
std::optional<SponsorDecision> Config::sponsorDecision() {
    return read(&Storage::sponsorDecision);
}
std::optional<std::string> Config::tlsKeychainPassword() {
    return read(&Storage::tlsKeychainPassword);
}
int64_t Config::sendLimitPerWindow() {
    return std::max<int64_t>(read(&Storage::sendLimitPerWindow), 1);
}
int64_t Config::sendWindowHours() {
    return std::max<int64_t>(read(&Storage::sendWindowHours), 1);
}
int64_t Config::sendBurstPerMinute() {
    return std::max<int64_t>(read(&Storage::sendBurstPerMinute), 1);
}

void Config::setPort(uint16_t v) {
    mutate([&](Storage& s) { s.port = v; });
}
void Config::setBindAllInterfaces(bool v) {
    mutate([&](Storage& s) { s.bindAllInterfaces = v; });
}
void Config::setAdvertiseBonjour(bool v) {
    mutate([&](Storage& s) { s.advertiseBonjour = v; });
}
void Config::setPairingAddress(std::optional<std::string> v) {
    mutate([&](Storage& s) { s.pairingAddress = v; });
}
void Config::setPollIntervalMs(int64_t v) {
    mutate([&](Storage& s) { s.pollIntervalMs = v; });
}
void Config::setLaunchAtLogin(bool v) {
    mutate([&](Storage& s) { s.launchAtLogin = v; });
}
void Config::markKeptPreviousInstall() {
    mutate([](Storage& s) { s.keptPreviousInstall = true; });
}
void Config::setUseSnapshot(bool v) {
    mutate([&](Storage& s) { s.useSnapshot = v; });
}
void Config::setAllowSending(bool v) {
    mutate([&](Storage& s) { s.allowSending = v; });
}
void Config::setFirstUsedAt(std::optional<Date> v) {
    mutate([&](Storage& s) { s.firstUsedAt = v; });
}
void Config::setSponsorDecision(std::optional<SponsorDecision> v) {
    mutate([&](Storage& s) { s.sponsorDecision = v; });
}
void Config::setTLSKeychainPassword(std::optional<std::string> v) {
    mutate([&](Storage& s) { s.tlsKeychainPassword = v; });
}
void Config::setSendLimitPerWindow(int64_t v) {
    mutate([&](Storage& s) { s.sendLimitPerWindow = std::max<int64_t>(v, 1); });
}

std::string Config::regenerateToken() {
    std::string token = makeToken();
    mutate([&](Storage& s) { s.token = token; });
    return token;
}

bool Config::tokenMatches(std::string_view presented) {
    std::string stored = token();
    if (stored.size() != presented.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < stored.size(); ++i)
        difference |= static_cast<unsigned char>(stored[i] ^ presented[i]);
    return difference == 0;
}

} // namespace quorvel

/*
 * Writes a config.json with the caller's port and token and fixed values for the remaining keys,
 * so that a test chooses only what it needs to connect.
 */
#include "AgentConfig.h"

#include "TempDirectory.h"
#include "base/JSONCoding.h"

#include <filesystem>

namespace quorvel::test {

void writeAgentConfig(const std::string& supportDirectory, uint16_t port, const std::string& token) {
    // Creates missing parent folders too and accepts a directory that already exists; the file
    // below needs its folder in place.
    std::filesystem::create_directories(supportDirectory);
    Json config = {{"port", port},
                   {"token", token},
                   {"serverId", "ID"},
                   {"bindAllInterfaces", false},
                   {"advertiseBonjour", false},
                   {"pollIntervalMs", 1500},
                   {"launchAtLogin", false},
                   {"keptPreviousInstall", false},
                   {"useSnapshot", false},
                   {"allowSending", true},
                   {"sendLimitPerWindow", 1000},
                   {"sendWindowHours", 12},
                   {"sendBurstPerMinute", 20}};
    writeWholeFile(supportDirectory + "/config.json", config.dump());
}

} // namespace quorvel::test

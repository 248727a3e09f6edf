#include "service/ServiceComponents.h"

#include "settings/Config.h"

namespace quorvel {

std::string ServiceComponents::databasePath(const std::string& homeDirectory) {
    return homeDirectory + "/Library/Messages/chat.db";
}

ServiceComponents::ServiceComponents(Config& config, TLSIdentity& tls, const std::string& homeDirectory,
                                     MainThread& mainThread)
    : readMarks(config.supportDirectory()),
      database(databasePath(homeDirectory), config, config.supportDirectory()),
      sendLimiter(config, config.supportDirectory()), avatars(homeDirectory),
      service(RelayService::create(
          {config, tls, events, readMarks, database, sendLimiter, mainThread, avatars, homeDirectory})) {}

ServiceComponents::~ServiceComponents() {
    service->stop();
}

} // namespace quorvel

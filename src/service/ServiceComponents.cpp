#include "service/ServiceComponents.h"

#include "platform/MessagesApp.h"
#include "settings/Config.h"

namespace quorvel {

std::string ServiceComponents::databasePath(const std::string& homeDirectory) {
    return homeDirectory + "/Library/Messages/chat.db";
}

ServiceComponents::ServiceComponents(Config& config, TLSIdentity& tls, const std::string& homeDirectory,
                                     MainThread& mainThread)
    : readMarks(config.supportDirectory()),
      database(databasePath(homeDirectory), config, config.supportDirectory()),
      searchIndex(database, config, config.supportDirectory()),
      sendLimiter(config, config.supportDirectory()),
      permissions(homeDirectory,
                  platform::MessagesApp::make(platform::MessagesApp::simulatorPath(), homeDirectory)),
      sponsor(config), avatars(homeDirectory),
      service(RelayService::create({config, tls, events, readMarks, database, sendLimiter, permissions,
                                    sponsor, mainThread, avatars, homeDirectory, &searchIndex})) {
    searchIndex.start();
}

ServiceComponents::~ServiceComponents() {
    service->stop();
    searchIndex.stop();
}

} // namespace quorvel

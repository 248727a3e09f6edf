#include "service/ServiceComponents.h"

#include "platform/MessagesApp.h"
#include "settings/Config.h"

#include <algorithm>

namespace quorvel {

std::string ServiceComponents::databasePath(const std::string& homeDirectory) {
    return homeDirectory + "/Library/Messages/chat.db";
}

DecoderPool::Options ServiceComponents::decoderOptions(Config& config) {
    const Config::Settings settings = config.settings();
    DecoderPool::Options options;
    options.executable = DecoderPool::findDecoder().value_or("");
    if (settings.imageDecoders)
        options.size = static_cast<size_t>(std::clamp<int64_t>(*settings.imageDecoders, 1, 4));
    if (settings.imageDecoderMemoryMiB)
        options.addressSpaceMiB =
            static_cast<uint64_t>(std::clamp<int64_t>(*settings.imageDecoderMemoryMiB, 64, 65536));
    return options;
}

ImageTranscoder::Limits ServiceComponents::imageLimits(Config& config) {
    const Config::Settings settings = config.settings();
    ImageTranscoder::Limits limits;
    limits.maxMegapixels = settings.imageMaxMegapixels.value_or(limits.maxMegapixels);
    limits.maxSide = settings.imageMaxSide.value_or(limits.maxSide);
    return limits;
}

ServiceComponents::ServiceComponents(Config& config, TLSIdentity& tls, const std::string& homeDirectory,
                                     MainThread& mainThread)
    : readMarks(config.supportDirectory()),
      database(databasePath(homeDirectory), homeDirectory, config, config.supportDirectory()),
      searchIndex(database, config, config.supportDirectory()),
      sendLimiter(config, config.supportDirectory()),
      permissions(homeDirectory,
                  platform::MessagesApp::make(platform::MessagesApp::simulatorPath(), homeDirectory)),
      sponsor(config), transcoder(decoderOptions(config), imageLimits(config)),
      avatars(homeDirectory, transcoder),
      service(RelayService::create({config, tls, events, readMarks, database, sendLimiter, permissions,
                                    sponsor, mainThread, avatars, transcoder, homeDirectory, &searchIndex})) {
    searchIndex.start();
}

ServiceComponents::~ServiceComponents() {
    service->stop();
    searchIndex.stop();
}

} // namespace quorvel

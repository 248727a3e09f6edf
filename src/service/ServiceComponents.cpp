#include "service/ServiceComponents.h"

#include "base/Log.h"
#include "base/WorkPool.h"
#include "platform/SystemInfo.h"
#include "sending/SendingEndpoints.h"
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
    // Clamped while still signed, so a setting of -1 becomes 1 instead of a huge size; 9 becomes
    // 4.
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
    // An unset limit keeps the default that Limits starts with; a set one is taken without a
    // clamp.
    limits.maxMegapixels = settings.imageMaxMegapixels.value_or(limits.maxMegapixels);
    limits.maxSide = settings.imageMaxSide.value_or(limits.maxSide);
    return limits;
}

ConversionCache::Options ServiceComponents::cacheOptions(Config& config) {
    ConversionCache::Options options;
    options.directory = config.supportDirectory() + "/conversions";
    if (auto mib = config.settings().conversionCacheMiB)
        options.maxBytes = static_cast<uint64_t>(std::clamp<int64_t>(*mib, 0, int64_t{1} << 20)) << 20;
    return options;
}

ServiceComponents::ServiceComponents(Config& config, TLSIdentity& tls, const std::string& homeDirectory,
                                     MainThread& mainThread,
                                     const std::optional<std::string>& messagesSimulator)
    : messages(platform::MessagesApp::make(messagesSimulator, homeDirectory)),
      readMarks(config.supportDirectory()),
      database(databasePath(homeDirectory), homeDirectory, config, config.supportDirectory()),
      searchIndex(database, config, config.supportDirectory()),
      sendLimiter(config, config.supportDirectory()), idempotentSends(config.supportDirectory()),
      uploads(config.supportDirectory() + "/" + Uploads::directoryName,
              SendingEndpoints::uploadOptions(messages)),
      permissions(homeDirectory, messages, WorkPool::shared()), sponsor(config),
      transcoder(decoderOptions(config), imageLimits(config)), conversionCache(cacheOptions(config)),
      conversions(transcoder, &conversionCache), handleKey(platform::localeRegion().value_or("")),
      avatars(
          homeDirectory, transcoder, [] { return std::chrono::system_clock::now(); }, handleKey),
      preparation(database, conversions, homeDirectory),
      watcher(MessageWatcher::create(
          database, config, events,
          {.delivered = delivered, .arrived = [this](const Message& m) { preparation.messageArrived(m); }})),
      service(RelayService::create({config, tls, permissions, mainThread, watcher})) {
    watcher->onError = [](const std::string& text) { Log::write("watcher: %@", {text}); };
    // Uploads of an earlier run went with the folder's files; so go the copies Messages was handed of them.
    messages->clearStagedAttachments();
    installEndpoints(config, tls, mainThread, homeDirectory);
    searchIndex.start();
}

ServiceComponents::~ServiceComponents() {
    // Runs before any member is destroyed: the listener is cancelled and the watcher stopped while
    // the parts they use still exist.
    service->stop();
    searchIndex.stop();
}

} // namespace quorvel

#pragma once

#include "api/EventBus.h"
#include "base/SerialQueue.h"
#include "identity/PairingCode.h"
#include "media/ConversionCache.h"
#include "media/ImageTranscoder.h"
#include "media/MediaConversions.h"
#include "messages/ChatDatabase.h"
#include "messages/DeliveredMessages.h"
#include "messages/MessageWatcher.h"
#include "messages/PicturePreparation.h"
#include "people/Avatars.h"
#include "people/HandleKey.h"
#include "permissions/Permissions.h"
#include "platform/MessagesApp.h"
#include "search/SearchIndex.h"
#include "sending/IdempotentSends.h"
#include "sending/ReadMarks.h"
#include "sending/SendRateLimiter.h"
#include "sending/Uploads.h"
#include "service/RelayService.h"
#include "sponsor/SponsorManager.h"

#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class Config;
class MainThread;
class TLSIdentity;

// What one process serves with, wired in one place: the event bus, the read marks and the send-rate
// limiter in the settings' support directory, the Messages database and the picture index of the home
// directory, the one Messages, the permission probes, the sponsorship schedule, and the service over them.
// The settings, the identity and the main thread are the caller's and outlive it.
struct ServiceComponents {
    // Sends go to the Messages simulator at `messagesSimulator` when one is given, otherwise to this
    // system's Messages.
    ServiceComponents(Config& config, TLSIdentity& tls, const std::string& homeDirectory,
                      MainThread& mainThread,
                      const std::optional<std::string>& messagesSimulator = std::nullopt);
    // Stops the service first, so that its watcher no longer reads the database when the components go.
    ~ServiceComponents();
    ServiceComponents(const ServiceComponents&) = delete;
    ServiceComponents& operator=(const ServiceComponents&) = delete;

    static std::string databasePath(const std::string& homeDirectory);
    // The decoders as the settings ask for them, found beside the running program.
    static DecoderPool::Options decoderOptions(Config& config);
    static ImageTranscoder::Limits imageLimits(Config& config);
    // The kept conversions in the support directory, bounded as the settings say.
    static ConversionCache::Options cacheOptions(Config& config);

    // The one Messages of the process: the sends drive it and the permission probes ask it.
    const std::shared_ptr<platform::MessagesApp> messages;
    EventBus events;
    ReadMarks readMarks;
    ChatDatabase database;
    // Narrows the database's searches once built; declared after it, so it goes first.
    SearchIndex searchIndex;
    SendRateLimiter sendLimiter;
    IdempotentSends idempotentSends;
    // The files clients upload to attach, in the support directory; a copy Messages was handed goes with
    // its file.
    Uploads uploads;
    Permissions permissions;
    SponsorManager sponsor;
    // The decoder processes that make every picture; they go after the service that uses them.
    ImageTranscoder transcoder;
    ConversionCache conversionCache;
    MediaConversions conversions;
    // Matches handles with the address book, reading national numbers in the region of the user's locale.
    const HandleKey handleKey;
    Avatars avatars;
    // The short code that pairs a browser, while the person shows one.
    PairingCode pairingCode;
    // Converts the pictures of new messages before anyone opens them; told by the watcher, so it goes after.
    PicturePreparation preparation;
    // What clients have had, kept across the watchers of each start: the event stream asks it about
    // clients' last ids.
    const std::shared_ptr<DeliveredMessages> delivered = std::make_shared<DeliveredMessages>();
    // Where the event stream's catch-ups wait for their clients to take what was sent.
    SerialQueue replayQueue{"relay.sse.replay"};
    // Publishes what Messages writes on the bus while the service listens.
    const std::shared_ptr<MessageWatcher> watcher;
    const std::shared_ptr<RelayService> service;

private:
    // Every subsystem's endpoints on the service's router.
    void installEndpoints(Config& config, TLSIdentity& tls, MainThread& mainThread,
                          const std::string& homeDirectory);
};

} // namespace quorvel

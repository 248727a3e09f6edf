#pragma once

#include "api/Router.h"
#include "base/MainThread.h"
#include "base/SerialQueue.h"
#include "http/HTTPServer.h"
#include "messages/DeliveredMessages.h"
#include "platform/MessagesApp.h"
#include "service/ListenerAdvertisement.h"
#include "settings/Config.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

class Avatars;
class ChatDatabase;
class ImageTranscoder;
class SearchIndex;
class EventBus;
class MessageWatcher;
class Permissions;
class ReadMarks;
class SendRateLimiter;
class SponsorManager;
class TLSIdentity;

// The one service: serves the components it is given over its HTTP server, runs the Messages watcher
// while it listens, and moves between running, failed and stopped.
class RelayService : public std::enable_shared_from_this<RelayService> {
public:
    static constexpr size_t maxBodyBytes = 134217728;
    static constexpr std::chrono::milliseconds restartDelay{300};

    struct Status {
        enum class Kind { running, failed, stopped };
        Kind kind = Kind::stopped;
        uint16_t port = 0;
        std::string text;

        static Status running(uint16_t port) { return {Kind::running, port, {}}; }
        static Status failed(std::string text) { return {Kind::failed, 0, std::move(text)}; }
        static Status stopped() { return {}; }
        std::string summary() const;
        bool operator==(const Status&) const = default;
    };

    // Everything the service uses; each must outlive it.
    struct Dependencies {
        Config& config;
        TLSIdentity& tls;
        EventBus& events;
        ReadMarks& readMarks;
        ChatDatabase& database;
        SendRateLimiter& sendLimiter;
        Permissions& permissions;
        SponsorManager& sponsor;
        MainThread& mainThread;
        // The picture index of the home directory.
        Avatars& avatars;
        // Every picture the attachment endpoint converts.
        ImageTranscoder& transcoder;
        // The one Messages the sends drive and the permission probes ask.
        std::shared_ptr<platform::MessagesApp> messages;
        // Whose attachments, contacts and pins are served.
        std::string homeDirectory;
        // Its progress is in the status answer when there is one.
        SearchIndex* searchIndex = nullptr;
    };

    static std::shared_ptr<RelayService> create(Dependencies dependencies);
    ~RelayService();

    void start();
    void stop();
    void restart();
    // The settings' poll interval and snapshot mode reach the running watcher; the listener and its
    // connections stay.
    void watcherSettingsChanged();

    Status status() const;
    // One handler slot, always called on the main thread, in the order the states were stored.
    void setOnStatusChange(std::function<void(const Status&)> handler);

    HTTPResponse route(const HTTPRequest& request) const { return m_router.route(request); }
    Router& router() { return m_router; }
    Config& config() { return m_deps.config; }
    ChatDatabase& database() { return m_deps.database; }
    SendRateLimiter& sendLimiter() { return m_deps.sendLimiter; }
    EventBus& events() { return m_deps.events; }
    ReadMarks& readMarks() { return m_deps.readMarks; }
    Permissions& permissions() { return m_deps.permissions; }
    SponsorManager& sponsor() { return m_deps.sponsor; }
    uint16_t serverPort() const;

    // The listener's reports mapped onto the service state; reports of a replaced server are ignored.
    void listenerStateChanged(uint64_t serverGeneration, const HTTPServer::StateReport& report);
    static std::optional<Status> mapListenerState(const Status& current,
                                                  const HTTPServer::StateReport& report, uint16_t port);
    void setStatus(const Status& status);

private:
    explicit RelayService(Dependencies dependencies);
    void installEndpoints();
    void stopUnderLifecycleLock();
    void storeStatusUnderStatusLock(const Status& status);

    Dependencies m_deps;
    Router m_router;
    SerialQueue m_restartQueue{"relay.restart"};
    // Where the event stream's catch-ups wait for their clients to take what was sent.
    SerialQueue m_replayQueue{"relay.sse.replay"};

    mutable std::mutex m_lifecycle;
    std::shared_ptr<HTTPServer> m_server;
    std::shared_ptr<MessageWatcher> m_watcher;
    // Kept across restarts, which make a new watcher: the event stream asks it about clients' last ids.
    std::shared_ptr<DeliveredMessages> m_delivered = std::make_shared<DeliveredMessages>();
    // What to advertise once the current listener is ready, and the advertisement while it runs.
    std::optional<ListenerAdvertisement> m_advertisement;
    std::unique_ptr<platform::BonjourAdvertiser> m_advertiser;
    uint64_t m_serverGeneration = 0;

    mutable std::mutex m_statusLock;
    Status m_status;
    std::function<void(const Status&)> m_onStatusChange;
};

} // namespace quorvel

#pragma once

#include "api/Router.h"
#include "base/MainThread.h"
#include "base/SerialQueue.h"
#include "http/HTTPServer.h"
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

class MessageWatcher;
class Permissions;
class TLSIdentity;

// The one service: runs the HTTP listener over the endpoints of its router and the Messages watcher while it
// listens, and moves between running, failed and stopped.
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

    // What the listener and the watcher run with; each must outlive the service.
    struct Dependencies {
        // The listener's port, interfaces, cap and advertisement, and the watcher's poll interval.
        Config& config;
        TLSIdentity& tls;
        // Asked whether the advertised listener can be seen.
        Permissions& permissions;
        // Where status changes are announced.
        MainThread& mainThread;
        // Runs while the listener does.
        std::shared_ptr<MessageWatcher> watcher;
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
    // Where the composition root puts the endpoints the listener serves.
    Router& router() { return m_router; }
    uint16_t serverPort() const;

    // The listener's reports mapped onto the service state; reports of a replaced server are ignored.
    void listenerStateChanged(uint64_t serverGeneration, const HTTPServer::StateReport& report);
    static std::optional<Status> mapListenerState(const Status& current,
                                                  const HTTPServer::StateReport& report, uint16_t port);
    void setStatus(const Status& status);

private:
    explicit RelayService(Dependencies dependencies);
    void stopUnderLifecycleLock();
    // The TLS identity, the advertisement to make once it listens, and the listener itself.
    Result<void> startListener(const std::shared_ptr<HTTPServer>& server, const Config::Settings& settings);
    void storeStatusUnderStatusLock(const Status& status);

    Dependencies m_deps;
    Router m_router;
    SerialQueue m_restartQueue{"relay.restart"};

    mutable std::mutex m_lifecycle;
    std::shared_ptr<HTTPServer> m_server;
    // Whether the watcher runs: started with the listener that started.
    bool m_watching = false;
    // What to advertise once the current listener is ready, and the advertisement while it runs.
    std::optional<ListenerAdvertisement> m_advertisement;
    std::unique_ptr<platform::BonjourAdvertiser> m_advertiser;
    uint64_t m_serverGeneration = 0;

    mutable std::mutex m_statusLock;
    Status m_status;
    std::function<void(const Status&)> m_onStatusChange;
};

} // namespace quorvel

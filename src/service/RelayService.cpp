#include "service/RelayService.h"

#include "base/Log.h"
#include "http/APIError.h"
#include "identity/TLSIdentity.h"
#include "messages/MessageWatcher.h"
#include "permissions/Permissions.h"

#include <algorithm>
#include <utility>

namespace quorvel {

std::string RelayService::Status::summary() const {
    switch (kind) {
    case Kind::running:
        return "Listening on port " + std::to_string(port);
    case Kind::failed:
        return "Error: " + text;
    case Kind::stopped:
        return "Stopped";
    }
    return "Stopped";
}

std::shared_ptr<RelayService> RelayService::create(Dependencies dependencies) {
    return std::shared_ptr<RelayService>(new RelayService(std::move(dependencies)));
}

RelayService::RelayService(Dependencies dependencies)
    : m_deps(std::move(dependencies)), m_router(m_deps.config) {}

RelayService::~RelayService() {
    std::lock_guard guard(m_lifecycle);
    m_deps.watcher->stop();
    if (m_server)
        m_server->cancel();
}

void RelayService::start() {
    std::lock_guard guard(m_lifecycle);
    stopUnderLifecycleLock();

    std::weak_ptr<RelayService> weak = weak_from_this();
    auto server = std::make_shared<HTTPServer>(maxBodyBytes, [weak](const HTTPRequest& request) {
        if (auto service = weak.lock())
            return service->route(request);
        return errorResponse(APIError::internal("service unavailable"));
    });
    // Decided at the head: refusals before the body is read, uploads to their files as they arrive.
    server->setAdmission([weak](const HTTPRequest& head) {
        if (auto service = weak.lock())
            return service->m_router.admit(head);
        HTTPServer::Admission refused;
        refused.refusal = errorResponse(APIError::internal("service unavailable"));
        return refused;
    });
    // Counted rather than compared by address: a new server may reuse the address of the one it replaces.
    const uint64_t generation = ++m_serverGeneration;
    server->onStateChange = [weak, generation](const HTTPServer::StateReport& report) {
        if (auto service = weak.lock())
            service->listenerStateChanged(generation, report);
    };

    const Config::Settings settings = m_deps.config.settings();
    // A cap set in the settings is taken up to the default's reserve under the descriptor limit.
    if (settings.maxConnections)
        server->setMaxConnections(static_cast<size_t>(std::clamp<int64_t>(
            *settings.maxConnections, 1, static_cast<int64_t>(HTTPServer::descriptorBoundConnections()))));
    if (auto started = startListener(server, settings); !started) {
        m_server.reset();
        m_advertisement.reset();
        Log::write("could not start service: %@", {started.error().description()});
        setStatus(Status::failed(started.error().description()));
        return;
    }

    m_deps.watcher->start();
    m_watching = true;
}

Result<void> RelayService::startListener(const std::shared_ptr<HTTPServer>& server,
                                         const Config::Settings& settings) {
    auto tls = m_deps.tls.listenerOptions();
    if (!tls)
        return tls.error();
    if (settings.advertiseBonjour)
        m_advertisement = ListenerAdvertisement{settings.serverId, m_deps.tls.fingerprint()};
    // Kept before start, so that its first report is recognised as the current server's.
    m_server = server;
    return server->start(settings.port, settings.bindAllInterfaces, *tls);
}

void RelayService::stop() {
    std::lock_guard guard(m_lifecycle);
    stopUnderLifecycleLock();
}

void RelayService::stopUnderLifecycleLock() {
    m_advertiser.reset();
    m_advertisement.reset();
    if (std::exchange(m_watching, false))
        m_deps.watcher->stop();
    if (auto server = std::move(m_server))
        server->cancel();
    setStatus(Status::stopped());
}

void RelayService::restart() {
    stop();
    std::weak_ptr<RelayService> weak = weak_from_this();
    m_restartQueue.after(restartDelay, [weak] {
        if (auto service = weak.lock())
            service->start();
    });
}

void RelayService::watcherSettingsChanged() {
    std::lock_guard guard(m_lifecycle);
    // Each look of the watcher reads the snapshot mode from the settings; only the interval is its own.
    if (m_watching)
        m_deps.watcher->setPollInterval(std::chrono::milliseconds(m_deps.config.settings().pollIntervalMs));
}

uint16_t RelayService::serverPort() const {
    std::lock_guard guard(m_lifecycle);
    return m_server ? m_server->port() : 0;
}

std::optional<RelayService::Status>
RelayService::mapListenerState(const Status& current, const HTTPServer::StateReport& report, uint16_t port) {
    using State = HTTPServer::StateReport::State;
    switch (report.state) {
    case State::ready:
        return Status::running(port);
    case State::failed:
        return Status::failed(report.error);
    case State::stopped:
        if (current.kind == Status::Kind::running)
            return Status::stopped();
        return std::nullopt;
    }
    return std::nullopt;
}

void RelayService::listenerStateChanged(uint64_t generation, const HTTPServer::StateReport& report) {
    uint16_t port = 0;
    {
        std::lock_guard guard(m_lifecycle);
        // A report from a server that a stop or restart has replaced says nothing about the service.
        if (!m_server || generation != m_serverGeneration)
            return;
        port = m_server->port();
        if (report.state == HTTPServer::StateReport::State::ready && m_advertisement && !m_advertiser) {
            m_advertiser = m_advertisement->advertise(port);
            // Without a desktop nobody else asks whether the agent can be seen; the status answer
            // reports what this finds.
            m_deps.permissions.localNetwork(ListenerAdvertisement::serviceType,
                                            Permissions::localNetworkTimeout, [](Permissions::State state) {
                                                Log::write("local network: %@", {Permissions::text(state)});
                                            });
        }
    }
    std::lock_guard guard(m_statusLock);
    if (auto next = mapListenerState(m_status, report, port))
        storeStatusUnderStatusLock(*next);
}

RelayService::Status RelayService::status() const {
    std::lock_guard guard(m_statusLock);
    return m_status;
}

void RelayService::setOnStatusChange(std::function<void(const Status&)> handler) {
    std::lock_guard guard(m_statusLock);
    m_onStatusChange = std::move(handler);
}

void RelayService::setStatus(const Status& status) {
    std::lock_guard guard(m_statusLock);
    storeStatusUnderStatusLock(status);
}

void RelayService::storeStatusUnderStatusLock(const Status& status) {
    if (status == m_status)
        return;
    m_status = status;
    // Posted under the lock, so the main thread sees the changes in the order they were stored.
    std::weak_ptr<RelayService> weak = weak_from_this();
    m_deps.mainThread.post([weak, status] {
        auto service = weak.lock();
        if (!service)
            return;
        std::function<void(const Status&)> handler;
        {
            std::lock_guard guard(service->m_statusLock);
            handler = service->m_onStatusChange;
        }
        if (handler)
            handler(status);
    });
}

} // namespace quorvel

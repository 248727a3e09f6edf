#pragma once

#include "base/Result.h"
#include "http/ConnectionTable.h"
#include "http/HTTPRequest.h"
#include "http/HTTPResponse.h"
#include "http/MemoryReturn.h"
#include "http/TLSOptions.h"
#include "platform/SocketOptions.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

// HTTP/1.1 with keep-alive and pipelining on an IPv4 listener, TLS when options are given.
// Socket, TLS and handler work runs on the NetworkThreads, which grow while handlers block, so a
// handler that waits never stalls other connections. Within one connection requests are handled one
// after another and answered in order.
class HTTPServer {
public:
    using Handler = std::function<HTTPResponse(const HTTPRequest&)>;

    // What the listener tells its owner: it is listening, it could not listen (with the system's
    // description), or it was cancelled.
    struct StateReport {
        enum class State { ready, failed, stopped };
        State state = State::stopped;
        std::string error;
        bool operator==(const StateReport&) const = default;
    };

    static constexpr std::chrono::seconds handshakeTimeout{10};

    // How long each phase of a connection may last: with no request in progress (event streams are
    // exempt), from a head's first byte to its end, a body (which must keep at least the minimum rate and
    // may not stop for longer than `body`), an answer the peer does not read, and the wait for the peer to
    // take a refusal before its connection closes.
    struct Timeouts {
        std::chrono::milliseconds idle{std::chrono::seconds(60)};
        std::chrono::milliseconds head{std::chrono::seconds(20)};
        std::chrono::milliseconds body{std::chrono::seconds(20)};
        size_t bodyMinimumBytesPerSecond = 16384;
        std::chrono::milliseconds write{std::chrono::seconds(60)};
        std::chrono::milliseconds linger{std::chrono::seconds(10)};
    };
    // How a connection whose peer vanished without closing is found and closed: probed after 30 s of
    // silence, closed about a minute after the peer stopped answering, whether data was waiting or not.
    static constexpr platform::TCPKeepAlive defaultKeepAlive{};

    HTTPServer(size_t maxBodyBytes, Handler handler);
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Reports arrive in order on a strand of the network threads. Set before start.
    std::function<void(const StateReport&)> onStateChange;

    // Fails with "could not start listener: …" when no listener can be made (port 0 is bad input, the
    // system's refusal carries its code); a port that cannot be bound is reported through onStateChange,
    // as a listener that fails later is.
    Result<void> start(uint16_t port, bool bindAllInterfaces, std::optional<TLSOptions> tls);
    // Set before start.
    void setTimeouts(Timeouts timeouts) { m_context->timeouts = timeouts; }
    void setKeepAlive(platform::TCPKeepAlive keepAlive) { m_context->keepAlive = keepAlive; }
    // Cancels the listener; connections accepted earlier carry on.
    void cancel();
    uint16_t port() const { return m_port.load(); }

    // The network threads shared by every server and connection of the process.
    static asio::io_context& networkContext();

    // What the owner decides from a complete head whose request has a body, before any of the body is
    // read: an answer given at once, after which the connection closes and the body is dropped as it
    // arrives (never buffered), or where the body goes and how large it may be.
    struct Admission {
        std::optional<HTTPResponse> refusal;
        std::shared_ptr<HTTPBodySink> sink; // null keeps the body in memory
        size_t maxBodyBytes = 0;            // 0: the server's limit
    };
    using Admit = std::function<Admission(const HTTPRequest& head)>;
    // Set before start; without it every body is kept in memory up to the server's limit.
    void setAdmission(Admit admit) { m_context->admit = std::move(admit); }

    // The most connections held at once. When that many are held, a new connection takes the place of the
    // oldest that has not sent a request yet, and is closed as it is accepted when every one has been
    // served (ConnectionTable). The default leaves room under the descriptor limit for the listener, the
    // databases and the files the agent opens.
    static size_t defaultMaxConnections();
    // The most connections the descriptor limit leaves room for, with that reserve.
    static size_t descriptorBoundConnections();
    static constexpr size_t defaultUnservedConnectionsPerPeer = 64;
    // Set before start.
    void setMaxConnections(size_t count) {
        auto limits = m_context->table.limits();
        limits.connections = count;
        m_context->table.setLimits(limits);
    }
    // How many connections that have not sent a request yet one peer address may hold. Set before start.
    void setUnservedConnectionsPerPeer(size_t count) {
        auto limits = m_context->table.limits();
        limits.unservedPerPeer = count;
        m_context->table.setLimits(limits);
    }
    // Connections held now.
    size_t connectionCount() const { return m_context->table.size(); }
    // How many times the memory closed connections freed was given back to the system.
    size_t memoryReturns() const { return m_context->memoryReturn.returns(); }

    // What every connection of this server needs from it; outlives the server while they run.
    struct ConnectionContext {
        Handler handler;
        size_t maxBodyBytes = 0;
        Admit admit{};
        Timeouts timeouts{};
        platform::TCPKeepAlive keepAlive = defaultKeepAlive;
        ConnectionTable table{{defaultMaxConnections(), defaultUnservedConnectionsPerPeer}};
        MemoryReturn memoryReturn{networkContext()};
    };

private:
    struct Listener;
    void report(StateReport report);
    static void accept(std::shared_ptr<ConnectionContext> context, std::shared_ptr<Listener> listener);

    std::shared_ptr<ConnectionContext> m_context;
    asio::strand<asio::io_context::executor_type> m_reports;
    std::mutex m_lock;
    std::shared_ptr<Listener> m_listener;
    std::atomic<uint16_t> m_port{0};
};

} // namespace quorvel

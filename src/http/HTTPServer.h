#pragma once

#include "http/HTTPRequest.h"
#include "http/HTTPResponse.h"
#include "http/TLSOptions.h"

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
#include <stdexcept>
#include <string>

namespace quorvel {

// HTTP/1.1 with keep-alive and pipelining on an IPv4 listener, TLS when options are given.
// Socket, TLS and handler work runs on the NetworkThreads, which grow while handlers block, so a
// handler that waits never stalls other connections. Within one connection requests are handled one
// after another and answered in order.
class HTTPServer {
public:
    using Handler = std::function<HTTPResponse(const HTTPRequest&)>;

    class ServerError : public std::runtime_error {
    public:
        explicit ServerError(const std::string& text)
            : std::runtime_error("could not start listener: " + text) {}
    };

    // What the listener tells its owner: it is listening, it could not listen (with the system's
    // description), or it was cancelled.
    struct StateReport {
        enum class State { ready, failed, stopped };
        State state = State::stopped;
        std::string error;
        bool operator==(const StateReport&) const = default;
    };

    static constexpr std::chrono::seconds handshakeTimeout{10};

    // How long a connection may stay silent: with no request in progress (event streams are exempt), with a
    // head begun and not complete, and with a body that stopped arriving.
    struct Timeouts {
        std::chrono::milliseconds idle{std::chrono::seconds(60)};
        std::chrono::milliseconds head{std::chrono::seconds(20)};
        std::chrono::milliseconds body{std::chrono::seconds(20)};
    };
    static constexpr int keepAliveIdleSeconds = 30;

    HTTPServer(size_t maxBodyBytes, Handler handler);
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Reports arrive in order on a strand of the network threads. Set before start.
    std::function<void(const StateReport&)> onStateChange;

    void start(uint16_t port, bool bindAllInterfaces, std::optional<TLSOptions> tls);
    // Set before start.
    void setTimeouts(Timeouts timeouts) { m_context->timeouts = timeouts; }
    // Cancels the listener; connections accepted earlier carry on.
    void cancel();
    uint16_t port() const { return m_port.load(); }

    // The network threads shared by every server and connection of the process.
    static asio::io_context& networkContext();

    // Chooses, from a request's head, where its body goes as it arrives; null keeps it in memory.
    using BodySinks = std::function<std::shared_ptr<HTTPBodySink>(const HTTPRequest& head)>;
    // Set before start.
    void setBodySinks(BodySinks sinks) { m_context->bodySinks = std::move(sinks); }

    // What every connection of this server needs from it; outlives the server while they run.
    struct ConnectionContext {
        Handler handler;
        size_t maxBodyBytes;
        BodySinks bodySinks{};
        Timeouts timeouts{};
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

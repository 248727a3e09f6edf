#pragma once

#include "core/HTTPRequest.h"
#include "core/HTTPResponse.h"
#include "core/TLSOptions.h"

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

namespace platform {
class BonjourAdvertiser;
}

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

    // What the Bonjour TXT record carries besides the fixed keys.
    struct Advertisement {
        std::string serverId;
        std::optional<std::string> fingerprint;
    };

    static constexpr std::chrono::seconds handshakeTimeout{10};
    static constexpr int keepAliveIdleSeconds = 30;

    HTTPServer(size_t maxBodyBytes, Handler handler);
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Receives "ready", "stopped" and texts beginning "failed: ". Set before start.
    std::function<void(const std::string&)> onStateChange;

    void start(uint16_t port, bool bindAllInterfaces, std::optional<Advertisement> advertisement,
               std::optional<TLSOptions> tls);
    // Cancels the listener; connections accepted earlier carry on.
    void cancel();
    uint16_t port() const { return m_port.load(); }

    // The network threads shared by every server and connection of the process.
    static asio::io_context& networkContext();

    struct Shared {
        Handler handler;
        size_t maxBodyBytes;
    };

private:
    struct Listener;
    void report(std::string state);
    static void accept(std::shared_ptr<Shared> shared, std::shared_ptr<Listener> listener);

    std::shared_ptr<Shared> m_shared;
    asio::strand<asio::io_context::executor_type> m_reports;
    std::mutex m_lock;
    std::shared_ptr<Listener> m_listener;
    std::atomic<uint16_t> m_port{0};
};

} // namespace quorvel

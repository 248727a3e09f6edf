#include "http/HTTPServer.h"

#include "base/Log.h"
#include "http/HTTPConnection.h"
#include "http/NetworkThreads.h"
#include "platform/ResourceLimits.h"
#include "platform/SocketOptions.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <future>
#include <new>

namespace quorvel {

struct HTTPServer::Listener {
    // One strand for the acceptor, so that closing it never races an accept in flight.
    explicit Listener(asio::io_context& context)
        : strand(asio::make_strand(context)), acceptor(strand), retry(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::shared_ptr<TLSOptions> tls;
    std::atomic<bool> cancelled{false};
};

size_t HTTPServer::descriptorBoundConnections() {
    // Kept for the listener, the databases, the watcher, the files being served and the processes started.
    constexpr uint64_t reserve = 256;
    auto limit = platform::descriptorLimit();
    if (!limit)
        return SIZE_MAX;
    return static_cast<size_t>(*limit > 2 * reserve ? *limit - reserve : *limit / 2);
}

size_t HTTPServer::defaultMaxConnections() {
    return std::min<size_t>(4096, descriptorBoundConnections());
}

asio::io_context& HTTPServer::networkContext() {
    return NetworkThreads::shared().context();
}

HTTPServer::HTTPServer(size_t maxBodyBytes, Handler handler)
    : m_context(std::make_shared<ConnectionContext>()), m_reports(asio::make_strand(networkContext())) {
    m_context->handler = std::move(handler);
    m_context->maxBodyBytes = maxBodyBytes;
}

HTTPServer::~HTTPServer() {
    cancel();
}

void HTTPServer::report(StateReport report) {
    auto handler = onStateChange;
    if (!handler)
        return;
    asio::post(m_reports, [handler, report = std::move(report)] { handler(report); });
}

namespace {
constexpr const char* notStartedPrefix = "could not start listener: ";
} // namespace

Result<void> HTTPServer::start(uint16_t port, bool bindAllInterfaces, std::optional<TLSOptions> tls) {
    cancel();
    if (port == 0)
        return Error::badInput(std::string(notStartedPrefix) + "invalid port 0");

    auto listener = std::make_shared<Listener>(networkContext());
    if (tls)
        listener->tls = std::make_shared<TLSOptions>(*tls);
    asio::error_code ec;
    listener->acceptor.open(asio::ip::tcp::v4(), ec);
    if (ec)
        return Error(notStartedPrefix + ec.message(), ec);
    listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    {
        std::lock_guard guard(m_lock);
        m_listener = listener;
    }
    m_port = port;

    auto address = bindAllInterfaces ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
    listener->acceptor.bind({address, port}, ec);
    if (!ec)
        listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // As with a listener that fails after it was started: reported, not thrown.
        Log::write("listener failed: %@", {ec.message()});
        report({StateReport::State::failed, ec.message()});
        return {};
    }
    m_port = listener->acceptor.local_endpoint(ec).port();

    report({StateReport::State::ready, {}});
    asio::post(listener->strand, [context = m_context, listener] { accept(context, listener); });
    return {};
}

void HTTPServer::accept(std::shared_ptr<ConnectionContext> context, std::shared_ptr<Listener> listener) {
    listener->acceptor.async_accept(
        asio::make_strand(networkContext()),
        [listener, context](const asio::error_code& ec, ConnectionSocket::Socket socket) {
            if (listener->cancelled)
                return;
            if (ec) {
                // Out of descriptors and the like: try again shortly instead of spinning.
                listener->retry.expires_after(std::chrono::milliseconds(100));
                listener->retry.async_wait([context, listener](const asio::error_code& e) {
                    if (!e && !listener->cancelled)
                        accept(context, listener);
                });
                return;
            }
            asio::error_code ignored;
            // Without a place a connection is refused at once, before it costs a handshake or a buffer.
            auto place = context->table.admit(socket.remote_endpoint(ignored).address());
            if (!place) {
                socket.close(ignored);
                accept(context, listener);
                return;
            }
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            platform::setKeepAlive(static_cast<int>(socket.native_handle()), context->keepAlive);
            try {
                auto connection = std::make_shared<HTTPConnection>(
                    std::move(socket), context, listener->tls ? listener->tls->context.get() : nullptr,
                    std::move(place));
                // The connection keeps the TLS context alive through its SSL object's reference.
                connection->start();
            } catch (const std::bad_alloc&) {
                // Out of memory: this connection is dropped (its socket and its place with it), the listener
                // goes on.
            }
            accept(context, listener);
        });
}

void HTTPServer::cancel() {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard guard(m_lock);
        listener = std::move(m_listener);
    }
    if (!listener)
        return;
    listener->cancelled = true;
    // Closed before returning, so that a new listener can take the port at once.
    auto close = [listener] {
        asio::error_code ec;
        listener->acceptor.close(ec);
        listener->retry.cancel();
    };
    if (listener->strand.running_in_this_thread()) {
        close();
    } else {
        std::promise<void> closed;
        asio::post(listener->strand, [&] {
            close();
            closed.set_value();
        });
        closed.get_future().wait();
    }
    report({StateReport::State::stopped, {}});
}

} // namespace quorvel

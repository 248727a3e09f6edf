#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <functional>
#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <system_error>

namespace quorvel {

// One accepted TCP connection, with TLS when a context is given. OpenSSL drives the non-blocking socket
// directly and Asio only waits for readiness, so an idle connection holds no read buffers of its own.
// The socket's executor is its connection's strand by type, so every completion runs on that strand;
// every call must be made there too.
class ConnectionSocket {
public:
    using Strand = asio::strand<asio::io_context::executor_type>;
    using Socket = asio::ip::tcp::socket::rebind_executor<Strand>::other;
    using Done = std::function<void(std::error_code)>;
    using ReadDone = std::function<void(std::error_code, size_t)>;

    ConnectionSocket(Socket socket, SSL_CTX* tls);
    ~ConnectionSocket();
    ConnectionSocket(const ConnectionSocket&) = delete;
    ConnectionSocket& operator=(const ConnectionSocket&) = delete;

    Strand strand() { return m_socket.get_executor(); }
    bool isOpen() const { return m_socket.is_open(); }
    // The peer's address as text; empty when it cannot be had.
    std::string peerAddress() const;

    void handshake(Done done);
    // Appends what is available, at most `max` bytes; eof when the peer finished. With `drain` it reads
    // until the socket has nothing more; without, it stops once TLS holds no more received bytes, which
    // saves the read that would find nothing when the peer sent one request and waits for its answer.
    void readSome(std::string& out, size_t max, ReadDone done, bool drain = true);
    // The same, but waits for the socket first unless TLS already holds received bytes: right after an
    // answer the peer has rarely sent more, and the attempt would cost a read that finds nothing.
    void readSomeAfterWait(std::string& out, size_t max, ReadDone done, bool drain = true);
    // Writes all of `data`.
    void write(std::shared_ptr<const std::string> data, Done done);
    void close();
    // Ends this side of the connection (the TLS close, then the TCP one) and keeps the socket open to read.
    void shutdownSending();
    // Reads and drops raw bytes until the peer closes or fails; after shutdownSending only.
    void discardUntilClosed(Done done);

private:
    enum class Step { done, wantRead, wantWrite, failed, eof };
    Step tlsStep(int result);
    // Calls the handler with the wait's error code once the socket is ready for the step.
    template <class Handler> void wait(Step step, Handler handler);
    void writeFrom(std::shared_ptr<const std::string> data, size_t offset, Done done);

    Socket m_socket;
    SSL* m_ssl = nullptr;
    bool m_tlsWanted = false;
    bool m_fatal = false; // OpenSSL reported a fatal error: no close_notify may follow
    bool m_sendingShut = false;
    std::error_code m_lastError;
};

} // namespace quorvel

#pragma once

#include "http/ConnectionSocket.h"
#include "http/HTTPServer.h"
#include "http/HTTPStream.h"

#include <asio/steady_timer.hpp>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

// One accepted connection: reads requests, hands each to the handler, writes the answers in order,
// and once a response opens an event stream, carries only that stream.
class HTTPConnection : public HTTPStream::Transport, public std::enable_shared_from_this<HTTPConnection> {
public:
    HTTPConnection(asio::ip::tcp::socket socket, std::shared_ptr<HTTPServer::Shared> shared, SSL_CTX* tls);

    void start();

    bool send(std::string frame) override;
    size_t unsentBytes() const override;
    void cancel() override;

private:
    void handshake();
    void readMore();
    void process();
    // Passes buffered body bytes to the sink; true once the whole body went there.
    bool feedSink();
    void handle(HTTPRequest request);
    void respond(HTTPResponse response, bool keepAlive);
    void writeFileChunk(std::shared_ptr<std::ifstream> file, std::shared_ptr<std::string> chunk,
                        uint64_t remaining, bool keepAlive);
    void startStream(const HTTPResponse& response);
    void watchForPeerClose();
    void writeNextFrame();
    void closeNow();

    ConnectionSocket m_socket;
    std::shared_ptr<HTTPServer::Shared> m_shared;
    asio::steady_timer m_handshakeTimer;
    std::string m_buffer;
    std::string m_discard;
    std::shared_ptr<HTTPStream> m_stream;
    bool m_closed = false;
    int m_depth = 0;
    // A request whose body goes to a sink as it arrives, and the body bytes still to come.
    std::optional<HTTPRequest> m_sinkRequest;
    size_t m_sinkRemaining = 0;
    // The current head was offered to the body sinks already.
    bool m_headOffered = false;

    mutable std::mutex m_framesLock;
    std::deque<std::shared_ptr<const std::string>> m_frames;
    size_t m_unsentBytes = 0;
    bool m_writing = false;
};

} // namespace quorvel

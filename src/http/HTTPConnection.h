#pragma once

#include "http/ConnectionSocket.h"
#include "http/HTTPServer.h"
#include "http/HTTPStream.h"

#include <asio/basic_waitable_timer.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

// One accepted connection: reads requests, hands each to the handler, writes the answers in order,
// and once a response opens an event stream, carries only that stream.
//
// Its state belongs to its strand: every completion runs there, and the calls that come from other
// threads (a publisher's send, a stream's cancel) post their work there instead of touching the state.
// Only the count of unsent bytes is shared, so that a publisher can hold the cap without waiting.
class HTTPConnection : public HTTPStream::Transport, public std::enable_shared_from_this<HTTPConnection> {
public:
    HTTPConnection(ConnectionSocket::Socket socket, std::shared_ptr<HTTPServer::ConnectionContext> context,
                   SSL_CTX* tls);

    void start();

    // From any thread.
    bool send(std::shared_ptr<const std::string> frame) override;
    size_t unsentBytes() const override;
    void cancel() override;

private:
    using Timer =
        asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                   ConnectionSocket::Strand>;

    void handshake();
    void readMore();
    void process();
    // Once a head is complete, lets the body sinks take its body as it arrives; true when one did.
    bool offerBodyToSink();
    // Passes buffered body bytes to the sink; true once the whole body went there.
    bool feedSink();
    void handle(HTTPRequest request, bool keepAlive);
    void respond(HTTPResponse response, bool keepAlive, bool headOnly = false);
    // Answers a request that cannot be served with its error and closes.
    void refuse(int status, const std::string& error, const std::string& detail);
    enum class Wait { none, idle, head, body };
    void arm(Wait wait);
    void timedOut(Wait wait);
    void writeFileChunk(std::shared_ptr<std::ifstream> file, std::shared_ptr<std::string> chunk,
                        uint64_t remaining, bool keepAlive);
    void startStream(const HTTPResponse& response);
    void watchForPeerClose();
    void queueFrame(std::shared_ptr<const std::string> frame);
    void writeNextFrame();
    void closeNow();

    ConnectionSocket m_socket;
    std::shared_ptr<HTTPServer::ConnectionContext> m_context;
    Timer m_handshakeTimer;
    Timer m_requestTimer;
    Wait m_waiting = Wait::none;
    // Tells a timer that fired after it was re-armed from the current one.
    uint64_t m_timerGeneration = 0;
    bool m_continueSent = false;
    // The last answer is on its way and the connection closes after it: nothing more is read or handled.
    bool m_finishing = false;
    std::string m_buffer;
    std::string m_discard;
    std::shared_ptr<HTTPStream> m_stream;
    bool m_closed = false;
    // How many calls of process() are on the stack: reads and writes that complete at once call back
    // directly, and a long pipeline must not grow the stack without end.
    int m_nestedProcessCalls = 0;
    // A request whose body goes to a sink as it arrives, and the body bytes still to come.
    std::optional<HTTPRequest> m_sinkRequest;
    size_t m_sinkRemaining = 0;
    // The current head was offered to the body sinks already.
    bool m_headOffered = false;
    bool m_sinkKeepAlive = true;
    std::deque<std::shared_ptr<const std::string>> m_frames;
    bool m_writing = false;

    // Frames accepted by send() and not yet on the wire, including those still on their way to the strand.
    std::atomic<size_t> m_unsentBytes{0};
};

} // namespace quorvel

#pragma once

#include "http/ConnectionSocket.h"
#include "http/HTTPParser.h"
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

// A request whose head was admitted and whose body is arriving.
struct HTTPPendingBody {
    HTTPRequest request;
    bool keepAlive = true;
    size_t limit = 0;
    size_t remaining = 0; // of a Content-Length body
    std::optional<HTTPParser::ChunkedDecoder> chunks;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastBytes;
    size_t received = 0;
};

// One accepted connection: reads requests, hands each to the handler, writes the answers in order,
// and once a response opens an event stream, carries only that stream.
//
// Its state belongs to its strand: every completion runs there, and the calls that come from other
// threads (a publisher's send, a stream's cancel) post their work there instead of touching the state.
// Only the count of unsent bytes is shared, so that a publisher can hold the cap without waiting.
class HTTPConnection : public HTTPStream::Transport, public std::enable_shared_from_this<HTTPConnection> {
public:
    HTTPConnection(ConnectionSocket::Socket socket, std::shared_ptr<HTTPServer::ConnectionContext> context,
                   SSL_CTX* tls, std::unique_ptr<ConnectionTable::Place> place);
    ~HTTPConnection() override;

    void start();

    // From any thread.
    bool send(std::shared_ptr<const std::string> frame) override;
    size_t unsentBytes() const override;
    void cancel() override;

private:
    using Clock = std::chrono::steady_clock;
    using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, ConnectionSocket::Strand>;

    // What the connection is doing, and so which deadline holds.
    enum class Phase { handshake, idle, head, body, handling, writing, lingering, streaming };

    using PendingBody = HTTPPendingBody;

    void handshake();
    void readMore();
    void process();
    // Takes an admitted head; false when it was answered instead.
    bool admit(HTTPParser::Head head);
    // Passes the buffered body bytes on; true once the whole body arrived.
    bool feedBody();
    void handle(HTTPRequest request, bool keepAlive);
    void respond(HTTPResponse response, bool keepAlive, bool headOnly = false);
    // Answers a request that cannot be served with its error and closes.
    void refuse(int status, const std::string& error, const std::string& detail);
    // Ends the connection after its last answer: the peer gets time to read it, and what it still sends
    // is dropped, so that its kernel does not discard the answer on a reset.
    void finish();

    // One timer per connection: moving the deadline later costs no timer operation, and the timer, when it
    // fires early, waits again for the deadline now in force.
    void enter(Phase phase, std::optional<Clock::time_point> deadline);
    void armTimer(Clock::time_point when);
    void timerFired();
    void timedOut(Phase phase);
    Clock::time_point bodyDeadline() const;

    void writeFileChunk(std::shared_ptr<std::ifstream> file, std::shared_ptr<std::string> chunk,
                        uint64_t remaining, bool keepAlive);
    void startStream(const HTTPResponse& response);
    void watchForPeerClose();
    void queueFrame(std::shared_ptr<const std::string> frame);
    void writeNextFrame();
    void closeNow();

    ConnectionSocket m_socket;
    std::shared_ptr<HTTPServer::ConnectionContext> m_context;
    std::unique_ptr<ConnectionTable::Place> m_place;
    Timer m_timer;
    Phase m_phase = Phase::handshake;
    std::optional<Clock::time_point> m_deadline;
    bool m_timerArmed = false;
    Clock::time_point m_timerExpiry;
    // Tells a timer completion that was already on its way when the timer was set again.
    uint64_t m_timerGeneration = 0;
    // The last answer is on its way and the connection closes after it: nothing more is read or handled.
    bool m_finishing = false;
    std::string m_buffer;
    // Bytes at the front of the buffer already taken by requests.
    size_t m_offset = 0;
    HTTPParser::HeadScanner m_scanner;
    std::optional<PendingBody> m_body;
    std::string m_discard;
    std::shared_ptr<HTTPStream> m_stream;
    bool m_closed = false;
    // How many calls of process() are on the stack: reads and writes that complete at once call back
    // directly, and a long pipeline must not grow the stack without end.
    int m_nestedProcessCalls = 0;
    std::deque<std::shared_ptr<const std::string>> m_frames;
    bool m_writing = false;

    // Frames accepted by send() and not yet on the wire, including those still on their way to the strand.
    std::atomic<size_t> m_unsentBytes{0};
};

} // namespace quorvel

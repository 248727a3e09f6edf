#include "http/HTTPConnection.h"

#include "http/APIError.h"
#include "http/HTTPParser.h"
#include "http/HTTPWire.h"
#include "http/NetworkThreads.h"

#include <algorithm>
#include <asio/post.hpp>

namespace quorvel {

namespace {
constexpr size_t receiveBytes = 65536;
// A file body is read and written this much at a time, so that a large file costs one chunk of memory.
constexpr uint64_t fileChunkBytes = 256 * 1024;

std::shared_ptr<std::ifstream> openFileBody(const HTTPResponse::FileBody& body) {
    auto file = std::make_shared<std::ifstream>(body.path, std::ios::binary);
    if (!*file || !file->seekg(static_cast<std::streamoff>(body.offset)))
        return nullptr;
    return file;
}

} // namespace

HTTPConnection::HTTPConnection(ConnectionSocket::Socket socket,
                               std::shared_ptr<HTTPServer::ConnectionContext> context, SSL_CTX* tls,
                               std::unique_ptr<ConnectionTable::Place> place)
    : m_socket(std::move(socket), tls), m_context(std::move(context)), m_place(std::move(place)),
      m_timer(m_socket.strand()) {}

HTTPConnection::~HTTPConnection() {
    m_context->memoryReturn.connectionClosed();
}

void HTTPConnection::start() {
    // A connection that has sent no request yet closes when a newcomer needs its place.
    m_place->whenTaken([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->cancel();
    });
    // Everything of the connection runs on its own strand, never on the acceptor's: a handler that
    // blocks must hold only its own connection.
    asio::post(m_socket.strand(), [self = shared_from_this()] { self->handshake(); });
}

void HTTPConnection::handshake() {
    auto self = shared_from_this();
    enter(Phase::handshake, Clock::now() + HTTPServer::handshakeTimeout);
    m_socket.handshake([self](std::error_code ec) {
        if (self->m_closed)
            return;
        if (ec) {
            self->closeNow();
            return;
        }
        self->enter(Phase::idle, Clock::now() + self->m_context->timeouts.idle);
        self->readMore();
    });
}

void HTTPConnection::readMore() {
    auto self = shared_from_this();
    auto received = [self](std::error_code ec, size_t) {
        if (ec) {
            // The peer finished or failed: bytes left in the buffer are dropped.
            self->closeNow();
            return;
        }
        self->process();
    };
    // What requests took is dropped before more is appended; a head still arriving keeps its place in
    // the scanner, which counts from the head's first byte.
    if (m_offset > 0) {
        m_buffer.erase(0, m_offset);
        m_offset = 0;
    }
    // With nothing buffered, the next request has most likely not arrived yet; a request's head most
    // likely came whole, while a body comes in many reads.
    const bool drain = m_body.has_value();
    if (m_buffer.empty())
        m_socket.readSomeAfterWait(m_buffer, receiveBytes, received, drain);
    else
        m_socket.readSome(m_buffer, receiveBytes, received, drain);
}

void HTTPConnection::process() {
    if (m_closed || m_finishing)
        return;
    if (m_nestedProcessCalls > 8) {
        asio::post(m_socket.strand(), [self = shared_from_this()] { self->process(); });
        return;
    }
    struct Nested {
        int& calls;
        explicit Nested(int& c) : calls(++c) {}
        ~Nested() { --calls; }
    } nested(m_nestedProcessCalls);
    for (;;) {
        if (m_body) {
            if (!feedBody())
                return;
            PendingBody body = std::move(*m_body);
            m_body.reset();
            handle(std::move(body.request), body.keepAlive);
            return;
        }
        std::string_view view(m_buffer);
        view.remove_prefix(m_offset);
        if (view.empty()) {
            std::string().swap(m_buffer); // an idle connection keeps no buffer
            m_offset = 0;
            enter(Phase::idle, Clock::now() + m_context->timeouts.idle);
            readMore();
            return;
        }
        auto step = m_scanner.scan(view);
        if (step.failure) {
            refuse(step.failure->status, step.failure->error, step.failure->detail);
            return;
        }
        if (!step.head) {
            // Counted from the head's first bytes, however slowly the rest arrives.
            if (m_scanner.started() && m_phase != Phase::head)
                enter(Phase::head, Clock::now() + m_context->timeouts.head);
            readMore();
            return;
        }
        m_scanner.reset();
        m_offset += step.head->consumed;
        if (!m_place->markServed()) {
            closeNow(); // a newcomer took its place while the head arrived
            return;
        }
        if (!step.head->hasBody()) {
            handle(std::move(step.head->request), step.head->keepAlive);
            return;
        }
        if (!admit(std::move(*step.head)))
            return;
    }
}

bool HTTPConnection::admit(HTTPParser::Head head) {
    size_t limit = m_context->maxBodyBytes;
    std::shared_ptr<HTTPBodySink> sink;
    if (m_context->admit) {
        HTTPServer::Admission admission;
        try {
            admission = m_context->admit(head.request);
        } catch (const std::exception& e) {
            refuse(500, "internal_error", e.what());
            return false;
        }
        if (admission.refusal) {
            // Answered before any of the body is read, and never with "100 Continue": what the client
            // still sends is dropped while the connection closes.
            respond(std::move(*admission.refusal), false);
            return false;
        }
        if (admission.maxBodyBytes > 0)
            limit = std::min(limit, admission.maxBodyBytes);
        sink = std::move(admission.sink);
    }
    if (head.contentLength > limit) {
        auto failure = HTTPParser::bodyTooLarge(limit);
        refuse(failure.status, failure.error, failure.detail);
        return false;
    }
    const auto now = Clock::now();
    PendingBody& body = m_body.emplace();
    body.request = std::move(head.request);
    body.request.bodySink = std::move(sink);
    body.keepAlive = head.keepAlive;
    body.limit = limit;
    body.remaining = head.contentLength;
    if (head.chunked)
        body.chunks.emplace(limit);
    body.started = body.lastBytes = now;
    enter(Phase::body, bodyDeadline());
    if (head.expectsContinue && m_offset == m_buffer.size()) {
        auto self = shared_from_this();
        enter(Phase::writing, now + m_context->timeouts.write);
        m_socket.write(std::make_shared<std::string>(HTTPWire::continueHead()), [self](std::error_code ec) {
            if (ec) {
                self->closeNow();
                return;
            }
            self->enter(Phase::body, self->bodyDeadline());
            self->readMore();
        });
        return false;
    }
    return true;
}

bool HTTPConnection::feedBody() {
    PendingBody& body = *m_body;
    std::string_view view(m_buffer);
    view.remove_prefix(m_offset);
    size_t before = body.received;
    bool complete = false;
    try {
        auto deliver = [&](std::string_view piece) {
            if (body.request.bodySink)
                body.request.bodySink->write(piece);
            else
                body.request.body.append(piece);
            body.received += piece.size();
        };
        if (body.chunks) {
            auto step = body.chunks->feed(view, deliver);
            m_offset += step.consumed;
            if (step.status == HTTPParser::ChunkedDecoder::Status::malformed) {
                refuse(400, "bad_request", "the chunked body is malformed");
                return false;
            }
            if (step.status == HTTPParser::ChunkedDecoder::Status::tooLarge) {
                auto failure = HTTPParser::bodyTooLarge(body.limit);
                refuse(failure.status, failure.error, failure.detail);
                return false;
            }
            complete = step.status == HTTPParser::ChunkedDecoder::Status::done;
        } else {
            size_t take = std::min(view.size(), body.remaining);
            if (take > 0)
                deliver(view.substr(0, take));
            m_offset += take;
            body.remaining -= take;
            complete = body.remaining == 0;
        }
    } catch (const std::exception& e) {
        refuse(500, "internal_error", e.what());
        return false;
    }
    if (complete)
        return true;
    if (body.received != before || !view.empty())
        body.lastBytes = Clock::now();
    enter(Phase::body, bodyDeadline());
    readMore();
    return false;
}

HTTPConnection::Clock::time_point HTTPConnection::bodyDeadline() const {
    const auto& timeouts = m_context->timeouts;
    const PendingBody& body = *m_body;
    // However many bytes came, it may not stop for long; and however it trickles, it must keep the rate.
    auto allowance = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(body.received) /
        static_cast<double>(std::max<size_t>(1, timeouts.bodyMinimumBytesPerSecond))));
    return std::min(body.lastBytes + timeouts.body, body.started + timeouts.body + allowance);
}

void HTTPConnection::handle(HTTPRequest request, bool keepAlive) {
    enter(Phase::handling, std::nullopt);
    // HEAD is answered as GET would be, without the body.
    const bool headOnly = request.method == "HEAD";
    if (headOnly)
        request.method = "GET";
    request.peer = m_socket.peerAddress();
    HTTPResponse response;
    {
        // The connection's strand stays busy meanwhile: its next request waits, other connections do not.
        NetworkThreads::HandlerScope scope;
        try {
            response = m_context->handler(request);
        } catch (const std::bad_alloc&) {
            // The process is short of memory: this request fails, and its connection gives back what it
            // holds.
            response = HTTPResponse::json(APIError::internal("the agent ran out of memory"), 500);
            keepAlive = false;
        } catch (const std::exception& e) {
            response = HTTPResponse::json(APIError::internal(e.what()), 500);
        } catch (...) {
            response = HTTPResponse::json(APIError::internal("unknown error"), 500);
        }
    }
    keepAlive = keepAlive && !response.streamHandler;
    respond(std::move(response), keepAlive, headOnly);
}

void HTTPConnection::refuse(int status, const std::string& error, const std::string& detail) {
    m_body.reset();
    respond(HTTPResponse::json(APIError(error, status, detail), status), false);
}

void HTTPConnection::enter(Phase phase, std::optional<Clock::time_point> deadline) {
    m_phase = phase;
    m_deadline = deadline;
    if (!deadline || (m_timerArmed && m_timerExpiry <= *deadline))
        return;
    armTimer(*deadline);
}

void HTTPConnection::armTimer(Clock::time_point when) {
    m_timerArmed = true;
    m_timerExpiry = when;
    m_timer.expires_at(when);
    m_timer.async_wait(
        [self = shared_from_this(), generation = ++m_timerGeneration](const asio::error_code& ec) {
            if (!ec && generation == self->m_timerGeneration)
                self->timerFired();
        });
}

void HTTPConnection::timerFired() {
    m_timerArmed = false;
    if (m_closed || !m_deadline)
        return;
    if (Clock::now() >= *m_deadline)
        timedOut(m_phase);
    else
        armTimer(*m_deadline);
}

void HTTPConnection::timedOut(Phase phase) {
    if (m_closed)
        return;
    m_deadline.reset();
    auto seconds = [](std::chrono::milliseconds d) {
        auto whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();
        return whole > 0 ? std::to_string(whole) + " seconds" : std::to_string(d.count()) + " ms";
    };
    const auto& timeouts = m_context->timeouts;
    switch (phase) {
    case Phase::head:
        refuse(408, "request_timeout", "the request head was not complete within " + seconds(timeouts.head));
        return;
    case Phase::body:
        if (m_body && Clock::now() >= m_body->lastBytes + timeouts.body)
            refuse(408, "request_timeout", "the request body stopped arriving for " + seconds(timeouts.body));
        else
            refuse(408, "request_timeout",
                   "the request body arrived slower than " +
                       std::to_string(timeouts.bodyMinimumBytesPerSecond) + " bytes per second");
        return;
    case Phase::handling:
    case Phase::streaming:
        return;
    default:
        // Silent too long, an answer the peer does not take, or a peer that never closes.
        closeNow();
        return;
    }
}

void HTTPConnection::respond(HTTPResponse response, bool keepAlive, bool headOnly) {
    if (m_closed)
        return;
    if (!keepAlive)
        m_finishing = true;
    bool stream = static_cast<bool>(response.streamHandler) && !headOnly;
    if (headOnly && response.streamHandler)
        keepAlive = false; // the head promises a stream that does not follow
    std::shared_ptr<std::ifstream> file;
    if (response.file && !stream && !headOnly) {
        // Opened before the head goes out, while a failure can still be answered as one.
        file = openFileBody(*response.file);
        if (!file)
            response = HTTPResponse::json(APIError::internal("the file could not be read"), 500);
    }
    auto bytes = std::make_shared<std::string>(HTTPWire::head(response, keepAlive || stream));
    if (!stream && !file && !headOnly)
        bytes->append(response.body);
    uint64_t fileLength = file ? response.file->length : 0;
    auto self = shared_from_this();
    std::shared_ptr<HTTPResponse> shared;
    if (stream)
        shared = std::make_shared<HTTPResponse>(std::move(response));
    enter(Phase::writing, Clock::now() + m_context->timeouts.write);
    m_socket.write(bytes, [self, shared, keepAlive, file, fileLength](std::error_code ec) {
        if (ec) {
            self->closeNow();
            return;
        }
        if (shared)
            self->startStream(*shared);
        else if (file)
            self->writeFileChunk(file, std::make_shared<std::string>(), fileLength, keepAlive);
        else if (!keepAlive)
            self->finish();
        else
            self->process();
    });
}

void HTTPConnection::finish() {
    if (m_closed)
        return;
    m_finishing = true;
    m_body.reset();
    std::string().swap(m_buffer);
    m_offset = 0;
    enter(Phase::lingering, Clock::now() + m_context->timeouts.linger);
    m_socket.shutdownSending();
    m_socket.discardUntilClosed([self = shared_from_this()](std::error_code) { self->closeNow(); });
}

void HTTPConnection::writeFileChunk(std::shared_ptr<std::ifstream> file, std::shared_ptr<std::string> chunk,
                                    uint64_t remaining, bool keepAlive) {
    if (m_closed)
        return;
    if (remaining == 0) {
        if (keepAlive)
            process();
        else
            finish();
        return;
    }
    enter(Phase::writing, Clock::now() + m_context->timeouts.write);
    chunk->resize(static_cast<size_t>(std::min(remaining, fileChunkBytes)));
    file->read(chunk->data(), static_cast<std::streamsize>(chunk->size()));
    if (static_cast<size_t>(file->gcount()) != chunk->size()) {
        // The file shrank or failed after the head promised its length: the client must see a short body.
        closeNow();
        return;
    }
    auto self = shared_from_this();
    m_socket.write(chunk, [self, file, chunk, remaining, keepAlive](std::error_code ec) {
        if (ec) {
            self->closeNow();
            return;
        }
        // Posted, not called: writes that complete at once must not stack up over a long file.
        asio::post(self->m_socket.strand(), [self, file, chunk, remaining, keepAlive] {
            self->writeFileChunk(file, chunk, remaining - chunk->size(), keepAlive);
        });
    });
}

void HTTPConnection::startStream(const HTTPResponse& response) {
    // A stream keeps its own rules: keep-alive frames, and the cap on frames the client does not take.
    enter(Phase::streaming, std::nullopt);
    m_buffer.clear();
    std::string().swap(m_buffer);
    auto stream = std::make_shared<HTTPStream>(weak_from_this());
    m_stream = stream;
    {
        NetworkThreads::HandlerScope scope;
        response.streamHandler(stream);
    }
    // Only once the handler holds the stream: when the client has already gone, this read finishes at
    // once and closes the stream, which the handler's subscribers then see closed.
    watchForPeerClose();
}

void HTTPConnection::watchForPeerClose() {
    // A stream connection reads nothing more; reading only tells when the client has gone.
    auto self = shared_from_this();
    m_discard.clear();
    m_socket.readSome(m_discard, 4096, [self](std::error_code ec, size_t) {
        if (ec) {
            self->closeNow();
            return;
        }
        self->watchForPeerClose();
    });
}

bool HTTPConnection::send(std::shared_ptr<const std::string> frame) {
    // The bytes are counted before the frame reaches the strand, so that publishers on many threads
    // together never pass the cap.
    const size_t size = frame->size();
    size_t unsent = m_unsentBytes.load(std::memory_order_relaxed);
    do {
        if (unsent + size > HTTPStream::maxUnsentBytes)
            return false;
    } while (!m_unsentBytes.compare_exchange_weak(unsent, unsent + size, std::memory_order_relaxed));
    asio::post(m_socket.strand(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
        self->queueFrame(std::move(frame));
    });
    return true;
}

size_t HTTPConnection::unsentBytes() const {
    return m_unsentBytes.load(std::memory_order_relaxed);
}

void HTTPConnection::queueFrame(std::shared_ptr<const std::string> frame) {
    if (m_closed) {
        m_unsentBytes.fetch_sub(frame->size(), std::memory_order_relaxed);
        return;
    }
    m_frames.push_back(std::move(frame));
    if (!m_writing)
        writeNextFrame();
}

void HTTPConnection::writeNextFrame() {
    if (m_frames.empty() || m_closed) {
        m_writing = false;
        return;
    }
    m_writing = true;
    auto frame = m_frames.front();
    auto self = shared_from_this();
    m_socket.write(frame, [self, frame](std::error_code ec) {
        // A close while the frame was on its way has already emptied the queue.
        if (!self->m_frames.empty() && self->m_frames.front() == frame) {
            self->m_frames.pop_front();
            self->m_unsentBytes.fetch_sub(frame->size(), std::memory_order_relaxed);
        }
        if (ec) {
            self->closeNow();
            return;
        }
        self->writeNextFrame();
    });
}

void HTTPConnection::cancel() {
    asio::post(m_socket.strand(), [self = shared_from_this()] { self->closeNow(); });
}

void HTTPConnection::closeNow() {
    if (m_closed)
        return;
    m_closed = true;
    m_deadline.reset();
    m_timer.cancel();
    m_socket.close();
    size_t dropped = 0;
    for (const auto& frame : m_frames)
        dropped += frame->size();
    m_frames.clear();
    m_unsentBytes.fetch_sub(dropped, std::memory_order_relaxed);
    m_writing = false;
    if (auto stream = std::move(m_stream))
        stream->close();
}

} // namespace quorvel

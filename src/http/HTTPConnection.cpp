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
                               std::shared_ptr<HTTPServer::ConnectionContext> context, SSL_CTX* tls)
    : m_socket(std::move(socket), tls), m_context(std::move(context)), m_handshakeTimer(m_socket.strand()),
      m_requestTimer(m_socket.strand()) {}

void HTTPConnection::start() {
    // Everything of the connection runs on its own strand, never on the acceptor's: a handler that
    // blocks must hold only its own connection.
    asio::post(m_socket.strand(), [self = shared_from_this()] { self->handshake(); });
}

void HTTPConnection::handshake() {
    auto self = shared_from_this();
    m_handshakeTimer.expires_after(HTTPServer::handshakeTimeout);
    m_handshakeTimer.async_wait([self](const asio::error_code& ec) {
        if (!ec)
            self->closeNow();
    });
    m_socket.handshake([self](std::error_code ec) {
        self->m_handshakeTimer.cancel();
        if (ec) {
            self->closeNow();
            return;
        }
        self->arm(Wait::idle);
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
    // With nothing buffered, the next request has most likely not arrived yet.
    if (m_buffer.empty())
        m_socket.readSomeAfterWait(m_buffer, receiveBytes, received);
    else
        m_socket.readSome(m_buffer, receiveBytes, received);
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
    if (m_sinkRequest) {
        if (!feedSink()) {
            // Counted from the last bytes of the body that arrived.
            arm(Wait::body);
            readMore();
            return;
        }
        arm(Wait::none);
        m_continueSent = false;
        HTTPRequest request = std::move(*m_sinkRequest);
        m_sinkRequest.reset();
        handle(std::move(request), m_sinkKeepAlive);
        return;
    }
    const size_t limit = m_context->maxBodyBytes;
    auto result = HTTPParser::parse(m_buffer, limit);
    if (!result.failure && m_buffer.size() > limit + HTTPParser::maxHeadBytes)
        result.failure = {413, "payload_too_large", "request exceeded " + std::to_string(limit) + " bytes"};
    if (result.failure) {
        refuse(result.failure->status, result.failure->error, result.failure->detail);
        return;
    }
    if (!result.parsed) {
        if (m_buffer.empty()) {
            std::string().swap(m_buffer); // an idle connection keeps no buffer
            arm(Wait::idle);
        } else if (!result.headComplete) {
            // Counted from the head's first bytes, however slowly the rest arrives.
            if (m_waiting != Wait::head)
                arm(Wait::head);
        } else {
            // Counted from the last bytes of the body that arrived.
            arm(Wait::body);
            if (result.expectsContinue && !m_continueSent) {
                m_continueSent = true;
                auto self = shared_from_this();
                m_socket.write(std::make_shared<std::string>(HTTPWire::continueHead()),
                               [self](std::error_code ec) {
                                   if (ec)
                                       self->closeNow();
                                   else
                                       self->readMore();
                               });
                return;
            }
            if (offerBodyToSink())
                return;
        }
        readMore();
        return;
    }
    arm(Wait::none);
    m_continueSent = false;
    m_buffer.erase(0, result.parsed->consumed);
    handle(std::move(result.parsed->request), result.parsed->keepAlive);
}

bool HTTPConnection::offerBodyToSink() {
    if (!m_context->bodySinks || m_headOffered)
        return false;
    auto head = HTTPParser::parseHead(m_buffer, m_context->maxBodyBytes);
    if (!head.parsed)
        return false;
    m_headOffered = true;
    auto sink = m_context->bodySinks(head.parsed->request);
    if (!sink)
        return false;
    m_buffer.erase(0, head.parsed->consumed);
    m_sinkRequest = std::move(head.parsed->request);
    m_sinkRequest->bodySink = std::move(sink);
    m_sinkRemaining = head.parsed->bodyLength;
    m_sinkKeepAlive = head.parsed->keepAlive;
    process();
    return true;
}

bool HTTPConnection::feedSink() {
    size_t take = std::min(m_buffer.size(), m_sinkRemaining);
    if (take > 0) {
        m_sinkRequest->bodySink->write(std::string_view(m_buffer).substr(0, take));
        m_buffer.erase(0, take);
        m_sinkRemaining -= take;
    }
    return m_sinkRemaining == 0;
}

void HTTPConnection::handle(HTTPRequest request, bool keepAlive) {
    m_headOffered = false;
    // HEAD is answered as GET would be, without the body.
    const bool headOnly = request.method == "HEAD";
    if (headOnly)
        request.method = "GET";
    HTTPResponse response;
    {
        // The connection's strand stays busy meanwhile: its next request waits, other connections do not.
        NetworkThreads::HandlerScope scope;
        try {
            response = m_context->handler(request);
        } catch (const std::exception& e) {
            response = HTTPResponse::json(APIError::internal(e.what()), 500);
        }
    }
    keepAlive = keepAlive && !response.streamHandler;
    respond(std::move(response), keepAlive, headOnly);
}

void HTTPConnection::refuse(int status, const std::string& error, const std::string& detail) {
    m_buffer.clear();
    respond(HTTPResponse::json(APIError(error, status, detail), status), false);
}

void HTTPConnection::arm(Wait wait) {
    m_waiting = wait;
    ++m_timerGeneration;
    if (wait == Wait::none) {
        m_requestTimer.cancel();
        return;
    }
    const auto& timeouts = m_context->timeouts;
    m_requestTimer.expires_after(wait == Wait::idle   ? timeouts.idle
                                 : wait == Wait::head ? timeouts.head
                                                      : timeouts.body);
    m_requestTimer.async_wait(
        [self = shared_from_this(), wait, generation = m_timerGeneration](const asio::error_code& ec) {
            if (!ec && generation == self->m_timerGeneration)
                self->timedOut(wait);
        });
}

void HTTPConnection::timedOut(Wait wait) {
    if (m_closed || m_finishing)
        return;
    m_waiting = Wait::none;
    auto seconds = [](std::chrono::milliseconds d) {
        auto whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();
        return whole > 0 ? std::to_string(whole) + " seconds" : std::to_string(d.count()) + " ms";
    };
    const auto& timeouts = m_context->timeouts;
    if (wait == Wait::idle)
        closeNow();
    else if (wait == Wait::head)
        refuse(408, "request_timeout", "the request head was not complete within " + seconds(timeouts.head));
    else
        refuse(408, "request_timeout", "the request body stopped arriving for " + seconds(timeouts.body));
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
    auto bytes = std::make_shared<std::string>(HTTPWire::head(response, keepAlive));
    if (!stream && !file && !headOnly)
        bytes->append(response.body);
    uint64_t fileLength = file ? response.file->length : 0;
    auto self = shared_from_this();
    auto shared = std::make_shared<HTTPResponse>(std::move(response));
    m_socket.write(bytes, [self, shared, keepAlive, stream, file, fileLength](std::error_code ec) {
        if (ec) {
            self->closeNow();
            return;
        }
        if (stream)
            self->startStream(*shared);
        else if (file)
            self->writeFileChunk(file, std::make_shared<std::string>(), fileLength, keepAlive);
        else if (!keepAlive)
            self->closeNow();
        else
            self->process();
    });
}

void HTTPConnection::writeFileChunk(std::shared_ptr<std::ifstream> file, std::shared_ptr<std::string> chunk,
                                    uint64_t remaining, bool keepAlive) {
    if (m_closed)
        return;
    if (remaining == 0) {
        if (keepAlive)
            process();
        else
            closeNow();
        return;
    }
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
    m_handshakeTimer.cancel();
    m_requestTimer.cancel();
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

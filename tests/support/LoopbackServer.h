#pragma once

#include "TLSTestClient.h"
#include "core/HTTPServer.h"
#include "core/TLSOptions.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::test {

// The listener options of one identity, generated with the openssl tool once per test process.
TLSOptions loopbackTLS();

// A real HTTPServer on a free 127.0.0.1 port, with TLS; ready when the constructor returns.
class LoopbackServer {
public:
    explicit LoopbackServer(HTTPServer::Handler handler);
    ~LoopbackServer();
    uint16_t port() const { return m_port; }

private:
    std::unique_ptr<HTTPServer> m_server;
    uint16_t m_port = 0;
};

// One frame of an event stream as it came off the wire.
struct StreamFrame {
    std::string raw;
    std::string event;   // "event:" line, empty for a comment
    std::string data;    // "data:" line
    std::string comment; // text after ": "
};

// Opens an event stream over TLS and reads it frame by frame.
class EventStreamClient {
public:
    explicit EventStreamClient(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends the GET with the extra header lines (each ending "\r\n") and reads the response head.
    bool open(uint16_t port, const std::string& target, const std::string& headers = {});
    const ClientResponse& head() const { return m_head; }
    // The next frame; absent on timeout or close.
    std::optional<StreamFrame> next();
    // The next frame that is not a comment.
    std::optional<StreamFrame> nextEvent();
    TLSTestClient& connection() { return m_client; }

private:
    TLSTestClient m_client;
    ClientResponse m_head;
};

// Polls until the condition holds or the deadline passes; the deadline is generous, never the subject.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(15));

} // namespace quorvel::test

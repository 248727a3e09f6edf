#pragma once

#include "TLSTestClient.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::test {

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

} // namespace quorvel::test

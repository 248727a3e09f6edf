#include "EventStreamClient.h"

namespace quorvel::test {

namespace {
TLSTestClient::Options withTimeout(std::chrono::milliseconds timeout) {
    TLSTestClient::Options options;
    options.timeout = timeout;
    return options;
}
} // namespace

EventStreamClient::EventStreamClient(std::chrono::milliseconds timeout) : m_client(withTimeout(timeout)) {}

bool EventStreamClient::open(uint16_t port, const std::string& target, const std::string& headers) {
    if (!m_client.connect(port))
        return false;
    // The last "\r\n" ends the header block, so extra headers must each bring their own line
    // ending.
    if (!m_client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n"))
        return false;
    auto head = m_client.readHead();
    if (!head)
        return false;
    m_head = *head;
    return true;
}

std::optional<StreamFrame> EventStreamClient::next() {
    auto raw = m_client.readUntil("\n\n");
    if (!raw)
        return std::nullopt;
    StreamFrame frame;
    frame.raw = *raw;
    size_t start = 0;
    while (start < raw->size()) {
        // Relies on raw keeping its closing newlines, so that a newline is found for each line.
        size_t end = raw->find('\n', start);
        std::string line = raw->substr(start, end - start);
        start = end + 1;
        if (line.rfind("event: ", 0) == 0)
            frame.event = line.substr(7);
        else if (line.rfind("data: ", 0) == 0)
            frame.data = line.substr(6);
        else if (line.rfind(": ", 0) == 0)
            frame.comment = line.substr(2);
    }
    return frame;
}

std::optional<StreamFrame> EventStreamClient::nextEvent() {
    for (;;) {
        auto frame = next();
        // Frames without an event name are skipped; an absent frame ends the wait.
        if (!frame || !frame->event.empty())
            return frame;
    }
}

} // namespace quorvel::test

/*
 * Lets tests talk to a real HTTPS server in their own process and read its event streams. The
 * server's constructor turns the listener's state reports into a blocking start, so a test can
 * connect as soon as it holds the object. The stream client sends one GET, keeps the response head
 * and then cuts what follows into frames at blank lines. Every server here presents the same TLS
 * identity, which is made on first use.
 */
#include "LoopbackServer.h"

#include "TempDirectory.h"
#include "core/Config.h"
#include "identity/TLSIdentity.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvel::test {

TLSOptions loopbackTLS() {
    // The lambda runs once per process, and later calls copy its result. The directory, settings
    // and identity are statics so that they outlive the call.
    static TLSOptions* options = [] {
        static TempDirectory directory;
        static Config config(directory.file("support"));
        TLSIdentity::Environment environment;
        environment.computerName = [] { return std::optional<std::string>("loopback"); };
        environment.interfaceAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
        environment.tailscaleDNSName = [] { return std::optional<std::string>(); };
        static TLSIdentity identity(config, directory.file("tls"), environment);
        return new TLSOptions(identity.listenerOptions());
    }();
    return *options;
}

LoopbackServer::LoopbackServer(HTTPServer::Handler handler)
    : m_server(std::make_unique<HTTPServer>(134217728, std::move(handler))) {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::string> state;
    m_server->onStateChange = [&](const std::string& text) {
        std::lock_guard guard(lock);
        // Only the first report decides the outcome; a later one cannot overwrite it before the
        // constructor has looked.
        if (!state)
            state = text;
        changed.notify_all();
    };
    m_server->start(freePort(), false, std::nullopt, loopbackTLS());
    std::unique_lock wait(lock);
    changed.wait_for(wait, std::chrono::seconds(10), [&] { return state.has_value(); });
    if (state != "ready")
        throw std::runtime_error("loopback server did not start: " + state.value_or("no report"));
    m_port = m_server->port();
    // The callback refers to locals of this constructor, so it is detached before they go out of
    // scope.
    m_server->onStateChange = nullptr;
}

LoopbackServer::~LoopbackServer() {
    m_server->cancel();
}

EventStreamClient::EventStreamClient(std::chrono::milliseconds timeout)
    : m_client(TLSTestClient::Options{true, 0, 0, timeout}) {}

bool EventStreamClient::open(uint16_t port, const std::string& target, const std::string& headers) {
    if (!m_client.connect(port))
        return false;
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
    // The raw frame ends in two newlines, so find always succeeds. "event: a\ndata: b\n\n" has
    // newlines at 8, 16 and 17; the last line is empty and matches no prefix.
    size_t start = 0;
    while (start < raw->size()) {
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
        if (!frame || !frame->event.empty())
            return frame;
    }
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        // One last check, so that a condition that came true during the final sleep still counts.
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace quorvel::test

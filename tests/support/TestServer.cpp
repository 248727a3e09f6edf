/*
 * Starts a real HTTP server for a test and holds the test in the constructor while the server
 * comes up. The TLS identity is built once per process and shared by the servers that ask for TLS.
 * The constructor applies the timeouts and the caller's beforeStart hook, then makes up to five
 * attempts, each on a port from freePort, and stops at the first ready report. The eventually
 * helper is independent of this and polls a condition that changes elsewhere.
 */
#include "TestServer.h"

#include "TLSTestClient.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel::test {

TestIdentity& TestIdentity::shared() {
    static TestIdentity* instance = [] {
        auto* t = new TestIdentity();
        t->config = std::make_unique<Config>(t->directory.path());
        TLSIdentity::Environment environment = TLSIdentity::Environment::system();
        environment.tailscaleDNSName = [] { return std::optional<std::string>(); };
        // Config must exist first, because the identity is built from a reference to it.
        t->identity = std::make_unique<TLSIdentity>(*t->config, t->directory.path() + "/tls", environment);
        return t;
    }();
    return *instance;
}

TestServer::TestServer(HTTPServer::Handler handler, bool tls, size_t maxBodyBytes,
                       HTTPServer::Timeouts timeouts, const std::function<void(HTTPServer&)>& beforeStart)
    : m_server(std::make_unique<HTTPServer>(maxBodyBytes, std::move(handler))) {
    m_server->setTimeouts(timeouts);
    if (beforeStart)
        beforeStart(*m_server);
    std::mutex lock;
    std::condition_variable changed;
    std::optional<HTTPServer::StateReport> state;
    m_server->onStateChange = [&](const HTTPServer::StateReport& s) {
        std::lock_guard guard(lock);
        state = s;
        changed.notify_all();
    };
    std::optional<TLSOptions> options;
    if (tls)
        options = TestIdentity::shared().identity->listenerOptions().value();
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        {
            std::lock_guard guard(lock);
            // A report left from the previous attempt would end the wait below at once.
            state.reset();
        }
        if (!m_server->start(m_port, false, options))
            continue;
        std::unique_lock guard(lock);
        // The predicate also covers a report that arrives before the wait begins.
        changed.wait_for(guard, std::chrono::seconds(5), [&] { return state.has_value(); });
        if (state && state->state == HTTPServer::StateReport::State::ready)
            break;
    }
    // The callback refers to locals of this constructor, so it must not stay installed once they
    // are gone.
    m_server->onStateChange = nullptr;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This last check means a deadline of zero still tests the condition once.
    return condition();
}

} // namespace quorvel::test

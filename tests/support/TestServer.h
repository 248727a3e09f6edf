#pragma once

#include "TempDirectory.h"
#include "http/HTTPServer.h"
#include "identity/TLSIdentity.h"
#include "settings/Config.h"

#include <memory>
#include <string>

namespace quorvel::test {

// One TLS identity per test process, generated with the openssl tool into a temporary directory.
struct TestIdentity {
    static TestIdentity& shared();
    TempDirectory directory;
    std::unique_ptr<Config> config;
    std::unique_ptr<TLSIdentity> identity;
};

// A real server on a free loopback port; waits until it reports ready.
class TestServer {
public:
    explicit TestServer(HTTPServer::Handler handler, bool tls = true, size_t maxBodyBytes = 134217728,
                        HTTPServer::Timeouts timeouts = {},
                        const std::function<void(HTTPServer&)>& beforeStart = {});
    uint16_t port() const { return m_port; }
    HTTPServer& server() { return *m_server; }

private:
    std::unique_ptr<HTTPServer> m_server;
    uint16_t m_port = 0;
};

// Polls `condition` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

} // namespace quorvel::test

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <openssl/ssl.h>
#include <optional>
#include <string>

namespace quorvel::test {

// A port on 127.0.0.1 that nothing listens on right now.
uint16_t freePort();

struct ClientResponse {
    int status = 0;
    std::string statusLine;
    std::map<std::string, std::string> headers; // names as sent
    std::string head;                           // status line and headers, with their line ends
    std::string body;
    std::string header(const std::string& name) const;
};

// A blocking TLS (or plain TCP) client for tests against the real server on loopback.
class TLSTestClient {
public:
    struct Options {
        bool tls = true;
        int minVersion = 0; // TLS1_2_VERSION and the like; 0 for the library's default
        int maxVersion = 0;
        std::chrono::milliseconds timeout{5000};
        std::string ciphers; // the TLS 1.2 suites offered, in order; empty for the library's default
        std::string source;  // the address connected from (another 127.x.y.z, say); empty for any
    };

    TLSTestClient();
    explicit TLSTestClient(Options options);
    ~TLSTestClient();
    TLSTestClient(const TLSTestClient&) = delete;
    TLSTestClient& operator=(const TLSTestClient&) = delete;

    // Connects and, with TLS, completes the handshake; false on failure.
    bool connect(uint16_t port, const std::string& host = "127.0.0.1");
    bool send(const std::string& bytes);
    // One response with a Content-Length body; absent on timeout or close.
    std::optional<ClientResponse> readResponse();
    // A response head only (for event streams); the rest stays available to readUntil.
    std::optional<ClientResponse> readHead();
    // Reads until `marker` appears in what was received since the last call; returns all of it.
    std::optional<std::string> readUntil(const std::string& marker);
    // True when the server closed the connection (reads return nothing) within the timeout.
    bool waitForClose();
    // How the server ended the connection: with a TLS close_notify, with a bare TCP close, or not yet.
    enum class Close { none, tls, bare };
    Close waitForCloseKind();
    // Ends the client's sending side with a bare TCP close, as a peer that sends no close_notify does.
    void shutdownWrite();
    std::string cipher() const { return m_ssl ? SSL_get_cipher_name(m_ssl) : ""; }
    // The peer's certificate public-key pin (Base64 SHA-256 of the DER SubjectPublicKeyInfo).
    std::optional<std::string> peerPin() const;
    void close();

private:
    bool fill();
    Options m_options;
    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    std::string m_pending;
};

// One request, one response, on a new connection.
std::optional<ClientResponse> fetch(uint16_t port, const std::string& request, bool tls = true);

} // namespace quorvel::test

#include "TLSTestClient.h"

#include "base/Encoding.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::test {

namespace {
// Some kernels interrupt a blocking socket call with a timeout when a child process of ours ends (even with
// SIGCHLD at its default); that is not the peer's doing, so the call is simply made again.
bool interrupted(SSL* ssl, int result) {
    // Callers set errno to 0 before each socket or TLS call; otherwise a stale EINTR could make a
    // real failure look like an interruption.
    if (errno != EINTR)
        return false;
    if (ssl) {
        // OpenSSL reports an interrupted socket call as a wish to read or write again; any other
        // error is final.
        int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            return false;
    }
    // SSL_get_error also looks at the thread's error queue, so leftovers would distort the verdict
    // on the next call.
    ERR_clear_error();
    return true;
}
#ifdef MSG_NOSIGNAL
constexpr int noSignal = MSG_NOSIGNAL;
#else
// The socket is made with SO_NOSIGPIPE instead (macOS).
constexpr int noSignal = 0;
#endif
} // namespace

uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname reads the choice back.
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string ClientResponse::header(const std::string& name) const {
    // The lookup is case-sensitive, and a missing header gives the same empty string as an empty
    // one.
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

TLSTestClient::TLSTestClient() : TLSTestClient(Options{}) {}
TLSTestClient::TLSTestClient(Options options) : m_options(options) {}
TLSTestClient::~TLSTestClient() {
    close();
}

void TLSTestClient::close() {
    // SSL_free sends no close_notify, so the peer sees a bare TCP close. It does not close the
    // descriptor given to SSL_set_fd either, hence the separate close. Resetting the fields lets
    // close run again, as it does in connect and the destructor.
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_ctx)
        SSL_CTX_free(m_ctx);
    if (m_fd >= 0)
        ::close(m_fd);
    m_ssl = nullptr;
    m_ctx = nullptr;
    m_fd = -1;
    m_pending.clear();
}

bool TLSTestClient::connect(uint16_t port, const std::string& host) {
    close();
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{};
    tv.tv_sec = m_options.timeout.count() / 1000;
    tv.tv_usec = (m_options.timeout.count() % 1000) * 1000;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
    // A peer that closed must fail the write, not end the test process (TLS writes go the same way).
    setsockopt(m_fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    if (!m_options.source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, m_options.source.c_str(), &local.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    if (!m_options.tls)
        return true;
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (m_options.minVersion)
        SSL_CTX_set_min_proto_version(m_ctx, m_options.minVersion);
    if (!m_options.ciphers.empty())
        SSL_CTX_set_cipher_list(m_ctx, m_options.ciphers.c_str());
    if (m_options.maxVersion)
        SSL_CTX_set_max_proto_version(m_ctx, m_options.maxVersion);
    // Old protocol versions are only offered at the lowest security level.
    if (m_options.maxVersion && m_options.maxVersion < TLS1_2_VERSION)
        SSL_CTX_set_security_level(m_ctx, 0);
    m_ssl = SSL_new(m_ctx);
    SSL_set_fd(m_ssl, m_fd);
    int result;
    do {
        errno = 0;
        result = SSL_connect(m_ssl);
    } while (result != 1 && interrupted(m_ssl, result));
    bool ok = result == 1;
    ERR_clear_error();
    return ok;
}

bool TLSTestClient::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        errno = 0;
        int n = m_ssl ? SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                      : static_cast<int>(::send(m_fd, bytes.data() + done, bytes.size() - done, noSignal));
        // The retry leaves `done` unchanged, so SSL_write gets the same bytes and length again, as
        // OpenSSL demands.
        if (n <= 0 && interrupted(m_ssl, n))
            continue;
        if (n <= 0)
            return false;
        // A plain send may take only part of the bytes; the loop goes on from there.
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TLSTestClient::fill() {
    char buffer[16384];
    int n;
    do {
        errno = 0;
        n = m_ssl ? SSL_read(m_ssl, buffer, sizeof buffer)
                  : static_cast<int>(::recv(m_fd, buffer, sizeof buffer, 0));
    } while (n < 0 && interrupted(m_ssl, n));
    // Timeout, close and error all give false here; waitForCloseKind is the one that tells them
    // apart.
    if (n <= 0) {
        ERR_clear_error();
        return false;
    }
    m_pending.append(buffer, static_cast<size_t>(n));
    return true;
}

std::optional<ClientResponse> TLSTestClient::readHead() {
    size_t end;
    while ((end = m_pending.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return std::nullopt;
    ClientResponse r;
    r.head = m_pending.substr(0, end + 4);
    // Only the head is taken; the start of a body or stream may have come in the same read and
    // stays in m_pending.
    m_pending.erase(0, end + 4);
    size_t lineEnd = r.head.find("\r\n");
    r.statusLine = r.head.substr(0, lineEnd);
    // "HTTP/1.1 " is 9 characters, so the three digits of the status start at index 9.
    r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
    size_t pos = lineEnd + 2;
    // The bound leaves out the blank line. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 25 bytes long,
    // pos starts at 17, moves to 23 after the one header and stops there.
    while (pos < r.head.size() - 2) {
        size_t next = r.head.find("\r\n", pos);
        std::string line = r.head.substr(pos, next - pos);
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            r.headers[line.substr(0, colon)] = line.substr(colon + 2);
        pos = next + 2;
    }
    return r;
}

std::optional<ClientResponse> TLSTestClient::readResponse() {
    auto r = readHead();
    if (!r)
        return std::nullopt;
    // Without a Content-Length the length is 0, and the response returns at once with an empty
    // body.
    size_t length = static_cast<size_t>(std::atoll(r->header("Content-Length").c_str()));
    while (m_pending.size() < length)
        if (!fill())
            return std::nullopt;
    r->body = m_pending.substr(0, length);
    m_pending.erase(0, length);
    return r;
}

std::optional<std::string> TLSTestClient::readUntil(const std::string& marker) {
    size_t at;
    // The buffer is searched before the socket is read, so several frames received together come
    // out one per call.
    while ((at = m_pending.find(marker)) == std::string::npos)
        if (!fill())
            return std::nullopt;
    std::string out = m_pending.substr(0, at + marker.size());
    m_pending.erase(0, at + marker.size());
    return out;
}

bool TLSTestClient::waitForClose() {
    char buffer[4096];
    for (;;) {
        errno = 0;
        int n = m_ssl ? SSL_read(m_ssl, buffer, sizeof buffer)
                      : static_cast<int>(::recv(m_fd, buffer, sizeof buffer, 0));
        if (n > 0 || (n < 0 && interrupted(m_ssl, n)))
            continue;
        if (n == 0) {
            ERR_clear_error();
            return true;
        }
        // Only an expired receive timeout means the connection is still open; a reset counts as
        // closed.
        bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
        if (m_ssl && SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN)
            timedOut = false;
        ERR_clear_error();
        return !timedOut;
    }
}

TLSTestClient::Close TLSTestClient::waitForCloseKind() {
    char buffer[4096];
    for (;;) {
        errno = 0;
        int n = m_ssl ? SSL_read(m_ssl, buffer, sizeof buffer)
                      : static_cast<int>(::recv(m_fd, buffer, sizeof buffer, 0));
        if (n > 0 || (n < 0 && interrupted(m_ssl, n)))
            continue;
        // The error is taken before the queue is cleared, since SSL_get_error consults it. Plain
        // TCP has no close_notify, so it ends as bare or none.
        int error = m_ssl ? SSL_get_error(m_ssl, n) : SSL_ERROR_NONE;
        bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
        ERR_clear_error();
        if (error == SSL_ERROR_ZERO_RETURN)
            return Close::tls;
        return timedOut ? Close::none : Close::bare;
    }
}

void TLSTestClient::shutdownWrite() {
    ::shutdown(m_fd, SHUT_WR);
}

std::optional<std::string> TLSTestClient::peerPin() const {
    if (!m_ssl)
        return std::nullopt;
    // get1 hands over a reference that is freed below, while the key from get0 still belongs to
    // the certificate.
    X509* certificate = SSL_get1_peer_certificate(m_ssl);
    if (!certificate)
        return std::nullopt;
    // A null pointer makes i2d_PUBKEY allocate the buffer. The hash covers only the public key, so
    // a new certificate for the same key keeps its pin.
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    std::optional<std::string> pin;
    if (len > 0)
        pin = Encoding::base64(Encoding::sha256({der, static_cast<size_t>(len)}));
    OPENSSL_free(der);
    X509_free(certificate);
    return pin;
}

std::optional<ClientResponse> fetch(uint16_t port, const std::string& request, bool tls) {
    TLSTestClient::Options options;
    options.tls = tls;
    TLSTestClient client(options);
    if (!client.connect(port) || !client.send(request))
        return std::nullopt;
    return client.readResponse();
}

} // namespace quorvel::test

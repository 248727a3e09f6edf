/*
 * Moves bytes between one non-blocking socket and its user, through OpenSSL when a TLS context was
 * given and straight through Asio otherwise. An attempt's outcome is reduced to a Step; when the
 * socket is not ready, the operation parks in a readiness wait and is tried again afterwards. A
 * completion may therefore run before the call it was given to returns. The waits hold a bare
 * pointer to the object, so the completion handed in has to keep its owner alive.
 */
#include "http/ConnectionSocket.h"

#include <openssl/err.h>

namespace quorvel {

namespace {
// With an empty error queue the value is 1 and not 0, because a zero error_code would read as
// success. The queue belongs to the thread, so it is emptied for the next connection that runs
// here.
std::error_code tlsError() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    return {static_cast<int>(code ? ERR_GET_REASON(code) : 1), std::generic_category()};
}
// Shared by the connections that run on this thread: its bytes are copied out or dropped before a
// callback or a wait, and none may be expected here after one.
thread_local char t_chunk[65536];
} // namespace

ConnectionSocket::ConnectionSocket(Socket socket, SSL_CTX* tls)
    : m_socket(std::move(socket)), m_tlsWanted(tls != nullptr) {
    asio::error_code ec;
    m_socket.non_blocking(true, ec);
    if (tls) {
        m_ssl = SSL_new(tls);
        if (m_ssl) {
            // OpenSSL only borrows the descriptor: SSL_free does not close it, m_socket does.
            SSL_set_fd(m_ssl, static_cast<int>(m_socket.native_handle()));
            // Whole records and what follows them in one read, instead of a read for each record's header
            // and another for its body.
            SSL_set_read_ahead(m_ssl, 1);
            SSL_set_accept_state(m_ssl);
        }
    }
}

ConnectionSocket::~ConnectionSocket() {
    if (m_ssl)
        SSL_free(m_ssl);
}

// Needs an empty OpenSSL error queue before the call whose result it judges: SSL_get_error looks
// at that queue too, and an old entry would turn a mere wait into a failure.
ConnectionSocket::Step ConnectionSocket::tlsStep(int result) {
    if (result == 1)
        return Step::done;
    int error = SSL_get_error(m_ssl, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return Step::wantRead;
    case SSL_ERROR_WANT_WRITE:
        return Step::wantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return Step::eof;
    case SSL_ERROR_SYSCALL:
        m_fatal = true;
        // errno can be 0 when the peer went away without a TLS close; eof then keeps m_lastError
        // from reading as success.
        m_lastError = errno ? std::error_code(errno, std::generic_category()) : asio::error::eof;
        ERR_clear_error();
        return Step::failed;
    default:
        m_fatal = true;
        m_lastError = tlsError();
        return Step::failed;
    }
}

template <class Handler> void ConnectionSocket::wait(Step step, Handler handler) {
    // The handler goes to Asio as it is, in Asio's recycled memory: no function object is allocated for a
    // wait, which every request makes.
    auto type = step == Step::wantRead ? Socket::wait_read : Socket::wait_write;
    // Asio never runs the handler inside this call, so a retry starts on a fresh stack. Closing
    // the socket ends the wait with operation_aborted.
    m_socket.async_wait(type, std::move(handler));
}

void ConnectionSocket::handshake(Done done) {
    if (!m_ssl) {
        // A listener with TLS never speaks in the clear, not even when OpenSSL had no memory for the session.
        done(m_tlsWanted ? std::error_code(asio::error::no_memory) : std::error_code());
        return;
    }
    if (!m_socket.is_open()) {
        done(asio::error::operation_aborted);
        return;
    }
    ERR_clear_error();
    // After a wait the whole method runs again; OpenSSL remembers how far the handshake came.
    Step step = tlsStep(SSL_do_handshake(m_ssl));
    switch (step) {
    case Step::done:
        done({});
        return;
    case Step::wantRead:
    case Step::wantWrite:
        wait(step, [this, done = std::move(done)](const asio::error_code& ec) mutable {
            if (ec)
                done(ec);
            else
                handshake(std::move(done));
        });
        return;
    case Step::eof:
        done(asio::error::eof);
        return;
    case Step::failed:
        done(m_lastError);
        return;
    }
}

void ConnectionSocket::readSome(std::string& out, size_t max, ReadDone done, bool drain) {
    if (!m_socket.is_open()) {
        done(asio::error::operation_aborted, 0);
        return;
    }
    size_t got = 0;
    for (;;) {
        // For a max of 100000 the first attempt asks for 65536 bytes and, if all of them came, the
        // second for 34464, so out never grows by more than max.
        size_t want = std::min(sizeof t_chunk, max - got);
        Step step;
        size_t n = 0;
        if (m_ssl) {
            ERR_clear_error();
            step = tlsStep(SSL_read_ex(m_ssl, t_chunk, want, &n));
        } else {
            asio::error_code ec;
            n = m_socket.read_some(asio::buffer(t_chunk, want), ec);
            if (!ec)
                step = Step::done;
            else if (ec == asio::error::would_block || ec == asio::error::try_again)
                step = Step::wantRead;
            else if (ec == asio::error::eof)
                step = Step::eof;
            else {
                m_lastError = ec;
                step = Step::failed;
            }
        }
        if (step == Step::done) {
            out.append(t_chunk, n);
            got += n;
            if (got >= max)
                break;
            // Every wait re-arms the socket's readiness, so stopping before the socket says "nothing
            // more" never misses bytes that arrived meanwhile.
            if (!drain && (m_ssl ? !SSL_has_pending(m_ssl) : n < want))
                break;
            continue;
        }
        // Bytes already appended are reported as a success; the wait or the end of the stream that
        // stopped the loop is met again by the next call.
        if (got > 0)
            break;
        switch (step) {
        case Step::wantRead:
        case Step::wantWrite:
            // out is held by reference, so the string must outlive the wait.
            wait(step, [this, &out, max, done = std::move(done), drain](const asio::error_code& ec) mutable {
                if (ec)
                    done(ec, 0);
                else
                    readSome(out, max, std::move(done), drain);
            });
            return;
        case Step::eof:
            done(asio::error::eof, 0);
            return;
        default:
            done(m_lastError, 0);
            return;
        }
    }
    done({}, got);
}

void ConnectionSocket::readSomeAfterWait(std::string& out, size_t max, ReadDone done, bool drain) {
    if (!m_socket.is_open()) {
        done(asio::error::operation_aborted, 0);
        return;
    }
    // Bytes OpenSSL has already taken off the socket do not make it readable again: a wait could
    // last until the peer sends more, which it may not do before it is answered.
    if (m_ssl && SSL_has_pending(m_ssl)) {
        readSome(out, max, std::move(done), drain);
        return;
    }
    wait(Step::wantRead,
         [this, &out, max, done = std::move(done), drain](const asio::error_code& ec) mutable {
             if (ec)
                 done(ec, 0);
             else
                 readSome(out, max, std::move(done), drain);
         });
}

void ConnectionSocket::write(std::shared_ptr<const std::string> data, Done done) {
    writeFrom(std::move(data), 0, std::move(done));
}

// Empty data succeeds at once. A partial write moves offset on: of 10000 bytes with 4000 taken,
// the next turn offers the 6000 from byte 4000.
void ConnectionSocket::writeFrom(std::shared_ptr<const std::string> data, size_t offset, Done done) {
    while (offset < data->size()) {
        if (!m_socket.is_open()) {
            done(asio::error::operation_aborted);
            return;
        }
        size_t n = 0;
        Step step;
        if (m_ssl) {
            ERR_clear_error();
            step = tlsStep(SSL_write_ex(m_ssl, data->data() + offset, data->size() - offset, &n));
        } else {
            asio::error_code ec;
            n = m_socket.write_some(asio::buffer(data->data() + offset, data->size() - offset), ec);
            if (!ec)
                step = Step::done;
            else if (ec == asio::error::would_block || ec == asio::error::try_again)
                step = Step::wantWrite;
            else {
                m_lastError = ec;
                step = Step::failed;
            }
        }
        if (step == Step::done) {
            offset += n;
            continue;
        }
        if (step == Step::wantRead || step == Step::wantWrite) {
            // OpenSSL wants an interrupted write repeated with the same buffer. Moving the shared
            // pointer leaves the bytes where they are, and offset has not changed. TLS may ask to
            // read here as well, so the step decides what is waited for.
            wait(step, [this, data = std::move(data), offset,
                        done = std::move(done)](const asio::error_code& ec) mutable {
                if (ec)
                    done(ec);
                else
                    writeFrom(std::move(data), offset, std::move(done));
            });
            return;
        }
        done(step == Step::eof ? std::error_code(asio::error::eof) : m_lastError);
        return;
    }
    done({});
}

std::string ConnectionSocket::peerAddress() const {
    std::error_code error;
    auto endpoint = m_socket.remote_endpoint(error);
    return error ? std::string() : endpoint.address().to_string();
}

void ConnectionSocket::close() {
    if (!m_socket.is_open())
        return;
    // Done while the socket is still open, so that the TLS close can go out; it does nothing if
    // the sending side was ended earlier.
    shutdownSending();
    asio::error_code ec;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    m_socket.close(ec);
}

void ConnectionSocket::shutdownSending() {
    if (!m_socket.is_open() || m_sendingShut)
        return;
    m_sendingShut = true;
    // The TLS close lets the peer tell a complete answer from a cut one. It is sent, not waited for: the
    // peer's own close_notify is not needed, and OpenSSL forbids it after a fatal error.
    if (m_ssl && !m_fatal && SSL_is_init_finished(m_ssl)) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }
    asio::error_code ec;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

// Ends with an error code every time, eof when the peer closed in order, so done receiving one
// does not by itself mean a fault.
void ConnectionSocket::discardUntilClosed(Done done) {
    auto whenReadable = [this](Done done) {
        wait(Step::wantRead, [this, done = std::move(done)](const asio::error_code& ec) mutable {
            if (ec)
                done(ec);
            else
                discardUntilClosed(std::move(done));
        });
    };
    // A few reads at a time, so that a fast peer cannot hold the strand past the connection's deadline.
    for (int reads = 0;; ++reads) {
        // 16 reads of 65536 bytes make at most 1 MiB in one turn; the wait then lets other work of
        // the strand run, such as the connection's timer.
        if (reads == 16) {
            whenReadable(std::move(done));
            return;
        }
        if (!m_socket.is_open()) {
            done(asio::error::operation_aborted);
            return;
        }
        // Raw bytes: nothing more of the peer's is read as TLS, so nothing is decrypted to be dropped.
        asio::error_code ec;
        m_socket.read_some(asio::buffer(t_chunk, sizeof t_chunk), ec);
        if (!ec)
            continue;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            whenReadable(std::move(done));
            return;
        }
        done(ec);
        return;
    }
}

} // namespace quorvel

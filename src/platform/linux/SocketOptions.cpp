#include "platform/SocketOptions.h"

#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quorvel::platform {

void setKeepAlive(int socket, const TCPKeepAlive& keepAlive) {
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &keepAlive.idleSeconds, sizeof keepAlive.idleSeconds);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &keepAlive.intervalSeconds,
               sizeof keepAlive.intervalSeconds);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &keepAlive.probes, sizeof keepAlive.probes);
    // In milliseconds; it also bounds the probes of an idle connection.
    unsigned int userTimeout = static_cast<unsigned int>(keepAlive.userTimeoutSeconds) * 1000u;
    setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

void ignoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace quorvel::platform

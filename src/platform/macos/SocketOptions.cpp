#include "platform/SocketOptions.h"

#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quorvel::platform {

void setKeepAlive(int socket, const TCPKeepAlive& keepAlive) {
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPALIVE, &keepAlive.idleSeconds, sizeof keepAlive.idleSeconds);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &keepAlive.intervalSeconds,
               sizeof keepAlive.intervalSeconds);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &keepAlive.probes, sizeof keepAlive.probes);
    // macOS's user timeout: the time after which unacknowledged data ends the connection, in seconds.
#ifdef TCP_RXT_CONNDROPTIME
    setsockopt(socket, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &keepAlive.userTimeoutSeconds,
               sizeof keepAlive.userTimeoutSeconds);
#endif
    setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

void ignoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace quorvel::platform

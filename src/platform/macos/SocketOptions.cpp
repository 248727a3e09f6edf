/*
 * Has an idle TCP connection probed after the given seconds, and turns writes to a closed peer
 * into errors instead of a SIGPIPE that ends the process.
 */
#include "platform/SocketOptions.h"

#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quorvel::platform {

void setKeepAliveIdle(int socket, int seconds) {
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPALIVE, &seconds, sizeof seconds);
    setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

void ignoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace quorvel::platform

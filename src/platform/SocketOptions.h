#pragma once

namespace quorvel::platform {

// How a connection whose peer has vanished without closing (a PC switched off, a link gone) is noticed:
// an idle connection is probed after `idleSeconds` without traffic, then every `intervalSeconds`, and fails
// after `probes` unanswered probes; one with data the peer has not acknowledged fails after
// `userTimeoutSeconds` (without it the system retries for a quarter of an hour).
struct TCPKeepAlive {
    int idleSeconds = 30;
    int intervalSeconds = 10;
    int probes = 3;
    int userTimeoutSeconds = 60;
};

// Sets the keep-alive and the user timeout of a connected socket.
void setKeepAlive(int socket, const TCPKeepAlive& keepAlive);

// Writes to a peer that has gone must fail with an error, not end the process.
void ignoreBrokenPipe();

} // namespace quorvel::platform

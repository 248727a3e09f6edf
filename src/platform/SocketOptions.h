#pragma once

namespace quorvel::platform {

// TCP keep-alive with the given idle time before the first probe.
void setKeepAliveIdle(int socket, int seconds);

// Writes to a peer that has gone must fail with an error, not end the process.
void ignoreBrokenPipe();

} // namespace quorvel::platform

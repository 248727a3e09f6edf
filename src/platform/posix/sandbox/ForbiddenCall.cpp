/*
 * Makes one real system call of the requested kind, discards its outcome and closes any descriptor
 * it got.
 */
#include "platform/Sandbox.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::platform {

void attemptForbiddenCall(ForbiddenCall call) {
    int fd = call == ForbiddenCall::openFile ? ::open("/etc/passwd", O_RDONLY | O_CLOEXEC)
                                             : ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0)
        ::close(fd);
}

} // namespace quorvel::platform

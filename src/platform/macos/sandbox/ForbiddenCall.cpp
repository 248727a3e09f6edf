#include "platform/Sandbox.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::platform {

// The system sandbox refuses a call it does not allow (EPERM) where Linux's filter ends the process. A
// refused check ends the decoder with the same signal, so that one check of the confinement reads the
// same on both systems (and a person running it on a Mac sees it end, not carry on).
void attemptForbiddenCall(ForbiddenCall call) {
    int fd = call == ForbiddenCall::openFile ? ::open("/etc/passwd", O_RDONLY | O_CLOEXEC)
                                             : ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno == EPERM)
        std::raise(SIGSYS);
}

} // namespace quorvel::platform

/*
 * Reads and raises the process's limit on open descriptors and reports the processor time it has
 * used. Each call asks the kernel afresh and keeps nothing, so the order of calls matters only in
 * that a read after a raise sees the raised value.
 */
#include "platform/ResourceLimits.h"

#include <cerrno>
#include <climits>
#include <sys/resource.h>

namespace quorvel::platform {

Result<uint64_t> raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return Error::fromErrno(errno, "Could not read the descriptor limit");
    // Only the soft limit moves, up to the hard one, which needs no privilege.
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        int failed = setrlimit(RLIMIT_NOFILE, &raised);
#ifdef OPEN_MAX
        // macOS refuses an unlimited soft limit; OPEN_MAX is the most it takes then.
        if (failed != 0 && errno == EINVAL && limit.rlim_max > OPEN_MAX) {
            raised.rlim_cur = OPEN_MAX;
            failed = setrlimit(RLIMIT_NOFILE, &raised);
        }
#endif
        if (failed != 0)
            return Error::fromErrno(errno, "Could not raise the descriptor limit");
        limit = raised;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

int64_t processorMilliseconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    // Each part is cut to whole milliseconds by itself: 1.0009 s of user and of system time give
    // 2000, not 2001.
    auto ms = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::optional<uint64_t> descriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<uint64_t>(limit.rlim_cur);
}

} // namespace quorvel::platform

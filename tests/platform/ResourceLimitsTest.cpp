#include "platform/ResourceLimits.h"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/resource.h>

using namespace quorvel;

namespace {

// The soft limit is as high as the system takes it: the hard limit, or OPEN_MAX on macOS, which refuses a
// soft limit above that when the hard one is higher (often unlimited).
bool atHighestSoftLimit(const rlimit& limit) {
#ifdef OPEN_MAX
    if (limit.rlim_max > OPEN_MAX && limit.rlim_cur == OPEN_MAX)
        return true;
#endif
    return limit.rlim_cur == limit.rlim_max;
}

} // namespace

TEST(ResourceLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    // In a child process, so that this test process keeps its own limit.
    EXPECT_EXIT(
        {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            if (limit.rlim_max > 64) {
                limit.rlim_cur = 64;
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            auto raised = platform::raiseDescriptorLimit();
            rlimit now{};
            getrlimit(RLIMIT_NOFILE, &now);
            std::exit(raised && *raised == now.rlim_cur && atHighestSoftLimit(now) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

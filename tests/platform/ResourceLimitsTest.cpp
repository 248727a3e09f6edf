#include "platform/ResourceLimits.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/resource.h>

using namespace quorvel;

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
            std::exit(raised && *raised == now.rlim_cur && now.rlim_cur == now.rlim_max ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

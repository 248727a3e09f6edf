#include "platform/Process.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(Process, AnExecutableThatCannotBeStartedFailsWithTheReason) {
    auto result = platform::runProcess("/nonexistent/tool", {"--version"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(result.error().description(), "Could not start /nonexistent/tool: No such file or directory.");

    auto ran = platform::runProcess("/bin/sh", {"-c", "echo out; exit 3"});
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->succeeded());
    EXPECT_EQ(ran->exitStatus, 3);
    EXPECT_EQ(ran->standardOutput, "out\n");
}

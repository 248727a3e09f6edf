#include "platform/RunningApplications.h"

#include <gtest/gtest.h>
#include <limits>

using namespace quorvel;

// What the older-copy offer relies on, on every system: an identifier no application has finds nothing,
// and a quit request for a process that does not exist reports that it reached nobody.
TEST(RunningApplications, NothingRunsUnderAnUnknownIdentifierAndNobodyIsAskedToQuit) {
    EXPECT_TRUE(platform::RunningApplications::withBundleIdentifier("org.example.no-such-app").empty());
    EXPECT_TRUE(platform::RunningApplications::withBundleIdentifier("").empty());
    EXPECT_FALSE(platform::RunningApplications::requestQuit(std::numeric_limits<int>::max()));
}

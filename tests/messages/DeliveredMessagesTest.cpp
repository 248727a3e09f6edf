#include "messages/DeliveredMessages.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace quorvel;

TEST(DeliveredMessages, AGuidGivenUnderAnIdThatWasReusedStaysKnown) {
    // A restore reuses ids for new messages; a copy put back later may hold the older ones again.
    DeliveredMessages delivered;
    delivered.rememberAll({{1, "a"}, {2, "b"}});
    delivered.remember(2, "c");
    delivered.rememberAll({{1, "a"}, {2, "d"}, {3, "e"}});
    auto digests = delivered.sortedDigests();
    for (const char* guid : {"a", "b", "c", "d", "e"})
        EXPECT_TRUE(std::binary_search(digests.begin(), digests.end(), DeliveredMessages::digest(guid)))
            << guid;
    EXPECT_EQ(delivered.digestAt(2), DeliveredMessages::digest("d"));
    EXPECT_FALSE(delivered.digestAt(4));
}

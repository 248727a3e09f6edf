/*
 * Checks what TRY does with a Result: it yields the value held, or returns the error from the
 * enclosing function. Small helpers succeed or fail on demand, and functions built from them are
 * run for plain, void and move-only values.
 */
#include "base/Result.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace quorvel {
namespace {

Result<int> parsed(bool ok) {
    if (!ok)
        return Error::badInput("Not a number.");
    return 7;
}

Result<void> written(bool ok) {
    if (!ok)
        return Error::storage("The disk is full.");
    return {};
}

// The counter goes up only past both TRYs, so a caller sees whether a failure really left early.
Result<std::string> doubled(bool parses, bool writes, int* reached) {
    int value = TRY(parsed(parses));
    TRY(written(writes));
    ++*reached;
    return std::to_string(value * 2);
}

TEST(Result, TryHandsOnTheValueOrReturnsTheFirstFailureUnchanged) {
    struct Case {
        bool parses, writes;
        const char* answer;
        bool reachesEnd;
    };
    for (const Case& c : {Case{true, true, "14", true}, Case{false, true, "Not a number.", false},
                          Case{true, false, "The disk is full.", false}}) {
        int reached = 0;
        Result<std::string> result = doubled(c.parses, c.writes, &reached);
        EXPECT_EQ(result.ok(), c.reachesEnd);
        // On success parsed gives 7, and 7 * 2 is written as "14".
        EXPECT_EQ(result ? *result : result.error().description(), c.answer);
        EXPECT_EQ(reached, c.reachesEnd ? 1 : 0);
    }
}

Result<std::unique_ptr<int>> owned() {
    return std::make_unique<int>(3);
}

Result<int> unwrapped() {
    // This compiles only if TRY moves the pointer out of the temporary Result.
    std::unique_ptr<int> p = TRY(owned());
    return *p;
}

TEST(Result, TryMovesAValueThatCannotBeCopied) {
    EXPECT_EQ(*unwrapped(), 3);
}

} // namespace
} // namespace quorvel

#include "identity/PairingCode.h"

#include <gtest/gtest.h>
#include <set>

using namespace quorvel;
using namespace std::chrono_literals;
using Outcome = PairingCode::Outcome;
using State = PairingCode::State;

namespace {

// A code over a clock the test moves.
struct CodeFixture {
    std::chrono::steady_clock::time_point now{};
    PairingCode code{[this] { return now; }};
};

std::string wrongFor(const std::string& code) {
    std::string wrong = code;
    wrong[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
    return wrong;
}

} // namespace

TEST(PairingCode, TheRightCodeAnswersOnceAndNothingWorksWhileNoneIsShown) {
    CodeFixture f;
    EXPECT_EQ(f.code.redeem("000000").outcome, Outcome::none);
    const std::string shown = f.code.show();
    EXPECT_EQ(f.code.current().code, shown);
    EXPECT_EQ(f.code.redeem(shown).outcome, Outcome::accepted);
    EXPECT_EQ(f.code.redeem(shown).outcome, Outcome::none);
    EXPECT_EQ(f.code.current().state, State::used);
    EXPECT_EQ(f.code.current().code, "");

    // Closing the window ends a code; showing again makes a new one with its own tries.
    const std::string hidden = f.code.show();
    f.code.hide();
    EXPECT_EQ(f.code.redeem(hidden).outcome, Outcome::none);
    EXPECT_EQ(f.code.current().state, State::none);
}

TEST(PairingCode, FiveWrongTriesFromAnywhereEndIt) {
    CodeFixture f;
    const std::string shown = f.code.show();
    for (int left = 4; left >= 1; --left) {
        auto answer = f.code.redeem(wrongFor(shown));
        EXPECT_EQ(answer.outcome, Outcome::wrong);
        EXPECT_EQ(answer.missesLeft, left);
        EXPECT_EQ(f.code.current().missesLeft, left);
    }
    auto fifth = f.code.redeem("12345"); // any text counts, even one of the wrong length
    EXPECT_EQ(fifth.outcome, Outcome::wrong);
    EXPECT_EQ(fifth.missesLeft, 0);
    EXPECT_EQ(f.code.redeem(shown).outcome, Outcome::none);
    EXPECT_EQ(f.code.current().state, State::missedOut);

    // A new code starts with five tries again, and the old one stays dead.
    const std::string next = f.code.show();
    EXPECT_EQ(f.code.current().missesLeft, PairingCode::allowedMisses);
    if (next != shown) {
        EXPECT_EQ(f.code.redeem(shown).outcome, Outcome::wrong);
    }
    EXPECT_EQ(f.code.redeem(next).outcome, Outcome::accepted);
}

TEST(PairingCode, ItWorksForTwoMinutes) {
    CodeFixture f;
    const std::string shown = f.code.show();
    EXPECT_EQ(f.code.current().left, 120s);
    f.now += 119s + 500ms;
    EXPECT_EQ(f.code.current().left, 1s);
    f.now += 500ms;
    EXPECT_EQ(f.code.current().state, State::expired);
    EXPECT_EQ(f.code.redeem(shown).outcome, Outcome::none);
}

TEST(PairingCode, CodesAreSixDigitsDrawnAtRandom) {
    PairingCode code;
    std::set<std::string> seen;
    bool leadingZero = false;
    for (int i = 0; i < 200; ++i) {
        std::string shown = code.show();
        ASSERT_EQ(shown.size(), 6u);
        ASSERT_EQ(shown.find_first_not_of("0123456789"), std::string::npos) << shown;
        leadingZero = leadingZero || shown[0] == '0';
        seen.insert(shown);
    }
    EXPECT_GT(seen.size(), 190u);
    // About 1 in 10 codes starts with a zero: in 200, none would be a fault of the drawing.
    EXPECT_TRUE(leadingZero);
}

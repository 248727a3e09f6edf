/*
 * Checks that a send made under a key happens once: begin hands out either a Claim, which entitles
 * its holder to send, or the Answer an earlier holder kept. Keeping an answer stores it for later
 * requests and restarts, while dropping a claim without an answer frees the key. The tests drive
 * this through a temporary folder and a clock they move by hand, so ageing needs no real waiting.
 */
#include "sending/IdempotentSends.h"

#include "TempDirectory.h"
#include "base/JSONCoding.h"
#include "platform/Files.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

using Answer = IdempotentSends::Answer;
using Claim = IdempotentSends::Claim;

struct IdempotentSendsTest : ::testing::Test {
    test::TempDirectory dir;
    IdempotentSends::TimePoint now = IdempotentSends::Clock::now();
    // Reads now at each call, so a test moves the store's time by adding to now.
    std::function<IdempotentSends::TimePoint()> clock = [this] { return now; };

    // A claim for `key`, which must be free.
    static Claim claimed(IdempotentSends& sends, const std::string& key) {
        auto begun = sends.begin(key);
        EXPECT_TRUE(begun && std::holds_alternative<Claim>(*begun)) << key;
        return std::get<Claim>(std::move(*begun));
    }
    static std::optional<Answer> answered(IdempotentSends& sends, const std::string& key) {
        // With no waiting time, a key still in use gives an error at once, which ends up as
        // nullopt like a free key does. If begin hands out a claim instead, it is dropped on
        // return, so asking does not use the key up.
        auto begun = sends.begin(key, 0ms);
        if (!begun || !std::holds_alternative<Answer>(*begun))
            return std::nullopt;
        return std::get<Answer>(*begun);
    }
};

const Answer sent{201, R"({"ok":true,"chat_guid":"c"})"};

} // namespace

TEST_F(IdempotentSendsTest, AKeptAnswerIsGivenAgainAlsoAfterARestartAndALetGoKeyIsFree) {
    {
        // The inner scope ends this store before the next one opens the same folder, as a restart
        // would.
        IdempotentSends sends(dir.path(), clock);
        claimed(sends, "kept").keep(sent);
        EXPECT_EQ(answered(sends, "kept"), sent);
        // A send that failed before it went out lets its key go: the retry sends.
        { Claim failed = claimed(sends, "failed"); }
        claimed(sends, "failed").keep(sent);
    }
    IdempotentSends restarted(dir.path(), clock);
    EXPECT_EQ(answered(restarted, "kept"), sent);
    EXPECT_EQ(answered(restarted, "failed"), sent);
}

TEST_F(IdempotentSendsTest, ASecondRequestWaitsForTheFirstSendAndGetsItsAnswer) {
    IdempotentSends sends(dir.path(), clock);
    Claim first = claimed(sends, "k");
    auto second = std::async(std::launch::async, [&] { return sends.begin("k"); });
    // Still blocked after 100 ms: the second request neither got a claim of its own nor was
    // refused while the first is sending.
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    first.keep(sent);
    auto begun = second.get();
    ASSERT_TRUE(begun && std::holds_alternative<Answer>(*begun));
    EXPECT_EQ(std::get<Answer>(*begun), sent);

    // One that waits too long is refused, and may come back.
    Claim slow = claimed(sends, "slow");
    auto refused = sends.begin("slow", 50ms);
    // The claim named slow is still alive here, so its key stays taken for the whole 50 ms.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason(), IdempotentSends::conflictReason);
    EXPECT_EQ(refused.error().retryAfter(), 5);
}

TEST_F(IdempotentSendsTest, ASendCutShortByAStopIsNeverMadeAgain) {
    // What the file holds when the agent stopped while the send was on its way: the key without an answer.
    ASSERT_TRUE(platform::writeFileAtomically(
        dir.path() + "/" + IdempotentSends::fileName,
        R"([{"key":"cut","at":")" + JSONCoding::formatDate(std::chrono::floor<std::chrono::seconds>(now)) +
            R"("}])",
        0600));
    // Created after the file is in place, so the entry counts as left over from an earlier run.
    // Its time is now, well within the period for which keys are kept.
    IdempotentSends sends(dir.path(), clock);
    auto begun = sends.begin("cut");
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().reason(), IdempotentSends::conflictReason);
    // No retry time, unlike the refusal of a request that merely waited too long: coming back
    // later would not help.
    EXPECT_EQ(begun.error().retryAfter(), std::nullopt);
}

TEST_F(IdempotentSendsTest, KeysAreKeptADayAndOnlySoManyOfThem) {
    // Room for two keys. With a kept at 0 s, b at 1 s and c at 2 s, the third pushes out a.
    IdempotentSends sends(dir.path(), clock, 2);
    claimed(sends, "a").keep(sent);
    now += 1s;
    claimed(sends, "b").keep(sent);
    now += 1s;
    claimed(sends, "c").keep(sent);
    // The oldest went to make room.
    EXPECT_FALSE(answered(sends, "a"));
    EXPECT_TRUE(answered(sends, "c"));
    // Makes c one second younger than keptFor, so it is still answered; one second more reaches
    // the limit exactly and c is gone.
    now += IdempotentSends::keptFor - 1s;
    EXPECT_TRUE(answered(sends, "c"));
    now += 1s;
    EXPECT_FALSE(answered(sends, "c"));
}

TEST_F(IdempotentSendsTest, AKeyIsOneToTwoHundredFiftyFiveVisibleCharacters) {
    IdempotentSends sends(dir.path(), clock);
    for (std::string key : {std::string(), std::string(256, 'k'), std::string("a b"), std::string("a\tb"),
                            std::string("caf\xC3\xA9")}) {
        auto begun = sends.begin(key);
        ASSERT_FALSE(begun) << key;
        EXPECT_EQ(begun.error().kind(), Error::Kind::badInput);
    }
    // 255 is the longest key accepted; 256, tried above, is one too many.
    claimed(sends, std::string(255, 'k'));
}

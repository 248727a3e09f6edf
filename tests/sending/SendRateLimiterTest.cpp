/*
 * Checks the two caps on sending, a short burst cap over a minute and a larger cap over a window
 * of hours, and the log that carries the counts across restarts. A client's path is check, which
 * refuses or lets the send go, and then record, which writes the send to the log; budget reports
 * the same counts without changing them. Most tests move a clock held by the fixture, so a wait of
 * hours costs nothing and the delays can be compared exactly. The last test uses a full disk to
 * show that a send which cannot be logged is not counted.
 */
#include "sending/SendRateLimiter.h"

#include "FullDisk.h"
#include "TempDirectory.h"
#include "http/APIError.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;
using TimePoint = SendRateLimiter::TimePoint;

namespace {

struct LimiterFixture : ::testing::Test {
    TempDirectory dir;
    Config config{dir.path()};
    // A fixed start with a sub-second part, so that whole-second truncation shows.
    TimePoint now = TimePoint(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)) + 9h + 30min + 250ms;
    // Must stay the last member: make uses dir and config, and the clock it passes reads now. That
    // clock looks at the member at each call, so a test moves time just by changing it.
    std::unique_ptr<SendRateLimiter> limiter = make();

    std::unique_ptr<SendRateLimiter> make() {
        return std::make_unique<SendRateLimiter>(config, dir.path(), [this] { return now; });
    }
    std::string logPath() const { return dir.file("send-log.json"); }

    // The answer a client gets for a send now, or absent when the send may go.
    std::optional<APIError> refusal() {
        auto checked = limiter->check();
        if (checked)
            return std::nullopt;
        return APIError::from(checked.error());
    }
    // The clock also moves after the last send, so 20 sends a second apart lie at +0 to +19 s and
    // leave now at +20 s.
    void recordEvery(int count, std::chrono::milliseconds step) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(limiter->record());
            now += step;
        }
    }
    // Changes the config the running limiter was built on, so new caps apply without making
    // another one.
    void settings(int64_t limit, int64_t hours, int64_t burst) {
        EXPECT_TRUE(config.mutate([&](Config::Settings& s) {
            s.sendLimitPerWindow = limit;
            s.sendWindowHours = hours;
            s.sendBurstPerMinute = burst;
        }));
    }
};

const std::string burstText =
    "More than 20 messages in a minute. This is almost always a client retrying in a loop "
    "rather than a person typing, and sending at machine speed is what gets an Apple ID "
    "restricted.";

} // namespace

TEST_F(LimiterFixture, TwentyFirstSendInAMinuteIsRefusedUntilTheFirstAreAMinuteOld) {
    recordEvery(20, 1s);
    auto refused = refusal();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error(), "rate_limited");
    EXPECT_EQ(refused->code(), 429);
    EXPECT_EQ(refused->detail(), burstText);
    // The first send is already 20 s old and will leave the minute in 40 s, so the burst delay is
    // a flat minute rather than the time left.
    EXPECT_EQ(refused->retryAfter(), 60);

    // The response a client sees carries the delay in the body and the header.
    HTTPResponse response = errorResponse(*refused);
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.headers["Retry-After"], "60");
    EXPECT_EQ(JSONCoding::decode(response.body)["retry_after"], 60);

    // The first send was at +0 s; at +60 s it is exactly a minute old and no longer counts.
    now += 39s;
    EXPECT_TRUE(refusal());
    now += 1s;
    EXPECT_FALSE(refusal());
}

TEST_F(LimiterFixture, WindowRefusalCountsSendsAndWaitsForTheOldestToLeave) {
    settings(1, 12, 20);
    ASSERT_TRUE(limiter->record());
    now += 10s;
    auto one = refusal();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->detail(),
              "1 message sent in the last 12 hours, which is this Mac's limit. The cap exists to keep "
              "Apple from restricting your Apple ID for sending at machine speed. It can be raised in "
              "the agent's settings.");
    // One send against a limit of one: 43200 s of window less the 10 s gone by, so 43190.
    EXPECT_EQ(one->retryAfter(), 12 * 3600 - 10);

    settings(2, 12, 20);
    now += 500ms;
    ASSERT_TRUE(limiter->record());
    auto two = refusal();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->detail()->substr(0, 45), "2 messages sent in the last 12 hours, which i");
    // The seconds to the reset, truncated: 12 h - 10.5 s.
    EXPECT_EQ(two->retryAfter(), 12 * 3600 - 11);

    // Just before the oldest leaves the window the delay is raised to 1 second.
    now += 12h - 10s - 500ms - 300ms;
    // The clock is 0.3 s short of the first send's 12 hours. That truncates to 0, which would tell
    // the client to retry at once while it is still refused.
    EXPECT_EQ(refusal()->retryAfter(), 1);
    now += 300ms;
    EXPECT_FALSE(refusal());
}

TEST_F(LimiterFixture, BurstRefusalWinsWhenBothCapsAreReached) {
    settings(3, 12, 3);
    recordEvery(3, 1s);
    // The window cap is reached as well and would ask for nearly 12 hours; 60 shows that the burst
    // cap is answered first.
    EXPECT_EQ(refusal()->retryAfter(), 60);
    EXPECT_EQ(refusal()->detail()->substr(0, 30), "More than 3 messages in a minu");
}

TEST_F(LimiterFixture, SettingsBelowOneReadAsOne) {
    for (int64_t value : {0, -5}) {
        settings(value, value, 1000);
        // Two hours take the previous round's send out of the one-hour window, so each round
        // starts with nothing counted.
        now += 2h;
        EXPECT_FALSE(refusal());
        ASSERT_TRUE(limiter->record());
        auto refused = refusal();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->detail()->substr(0, 36), "1 message sent in the last 1 hours, ");
        EXPECT_EQ(refused->retryAfter(), 3600);
        // Now the burst setting is the one below one. The other two are large, so the single send
        // just recorded is refused by the burst cap alone.
        settings(1000, 1000, value);
        EXPECT_EQ(refusal()->retryAfter(), 60);
    }
}

TEST_F(LimiterFixture, WindowLengthsBeyondTheClockAreBounded) {
    settings(1, INT64_MAX, 1000);
    ASSERT_TRUE(limiter->record());
    now += 1s;
    auto refused = refusal();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->retryAfter(), SendRateLimiter::maxWindowHours * 3600 - 1);
    auto budget = limiter->budget();
    EXPECT_EQ(budget.windowHours, SendRateLimiter::maxWindowHours);
    ASSERT_TRUE(budget.resetsAt);
    // Adding an unbounded number of hours to a send's time could overflow; a reset that lies after
    // now shows that the bounded length was used.
    EXPECT_GT(*budget.resetsAt, std::chrono::floor<std::chrono::seconds>(now));
}

TEST_F(LimiterFixture, BudgetReportsBothCountsAndTheReset) {
    Json empty = limiter->budget().toJSON();
    // With nothing sent there is no reset to report, and its key is left out.
    EXPECT_EQ(JSONCoding::encode(empty),
              R"({"used":0,"limit":1000,"window_hours":12,"burst_used":0,"burst_limit":20})");

    recordEvery(2, 30s);
    now += 29s;
    auto budget = limiter->budget();
    // The sends are 89 s and 59 s old here, so both are in the window but only the second is
    // within the minute.
    EXPECT_EQ(budget.used, 2);
    EXPECT_EQ(budget.burstUsed, 1);
    EXPECT_EQ(JSONCoding::formatDate(*budget.resetsAt), "2025-03-01T21:30:00Z");
}

TEST_F(LimiterFixture, LogSurvivesARestartToTheSecond) {
    recordEvery(3, 1s);
    auto status = std::filesystem::status(logPath());
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(readWholeFile(logPath()),
              R"(["2025-03-01T09:30:00Z","2025-03-01T09:30:01Z","2025-03-01T09:30:02Z"])");

    // A new limiter on the same directory knows only what the file says, which stands in for a
    // restart.
    limiter = make();
    EXPECT_EQ(limiter->budget().used, 3);
    // Written whole seconds: the first send counts from 09:30:00, not 09:30:00.25.
    now = TimePoint(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)) + 21h + 30min;
    EXPECT_EQ(limiter->budget().used, 2);
}

TEST_F(LimiterFixture, LogFileIsSortedOrDiscardedWhenMalformed) {
    writeWholeFile(logPath(), R"(["2025-03-01T09:00:00Z","2025-03-01T08:00:00Z","2025-02-01T08:00:00Z"])");
    // The limiter existed before this file was written, so the log is read on use and not on
    // construction. The February entry is outside the window, and the reset comes from 08:00, the
    // oldest remaining, although it stands second in the file.
    auto budget = limiter->budget();
    EXPECT_EQ(budget.used, 2);
    EXPECT_EQ(JSONCoding::formatDate(*budget.resetsAt), "2025-03-01T20:00:00Z");

    for (const char* bad : {"{}", "[1]", R"(["yesterday"])", "[", ""}) {
        writeWholeFile(logPath(), bad);
        limiter = make();
        EXPECT_EQ(limiter->budget().used, 0) << bad;
        ASSERT_TRUE(limiter->record());
        EXPECT_EQ(readWholeFile(logPath()), R"(["2025-03-01T09:30:00Z"])");
    }
}

namespace quorvel {

TEST(SendRateLimiterFullDisk, ASendTheLogCannotKeepIsRefusedAndNotCounted) {
    QUORVEL_ON_FULL_DISK(disk);
    Config config(disk);
    SendRateLimiter limiter(config, disk);
    ASSERT_TRUE(limiter.record());
    test::FullDisk::fill();

    auto recorded = limiter.record();
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().description(),
              "Could not write " + disk + "/send-log.json: No space left on device.");
    // The failed write must not leave its send in memory, or the count would differ from the one a
    // restart finds.
    EXPECT_EQ(limiter.budget().used, 1) << "as the log on disk says";
    test::FullDisk::release();
    EXPECT_EQ(SendRateLimiter(config, disk).budget().used, 1);
}

} // namespace quorvel

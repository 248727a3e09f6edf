/*
 * Tests when the sponsor request may appear, how answers are stored and how the HTTP endpoint
 * reports both. Each test gets a new config in a temporary folder, and a SponsorManager that reads
 * the time and the environment through callbacks into the fixture. Changing now or environment
 * therefore takes effect at the next call, with no waiting. Results are read from status() and,
 * where saving matters, from the config's settings.
 */
#include "sponsor/SponsorManager.h"

#include "TempDirectory.h"
#include "sponsor/SponsorEndpoints.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

using namespace quorvel;
using namespace quorvel::test;
using State = SponsorStatus::State;

namespace {

constexpr int64_t day = 86400;
// This is 2023-11-14T22:13:20Z, the date the encoding test expects to read back.
const Date t0{std::chrono::seconds(1'700'000'000)};

// The order of members matters: config needs the folder, and sponsor needs config and the two
// members its callbacks read.
struct SponsorFixture : ::testing::Test {
    TempDirectory dir;
    Config config{dir.path()};
    Date now = t0;
    std::map<std::string, std::string> environment;
    SponsorManager sponsor{config, [this] { return now; },
                           [this](const char* name) -> std::optional<std::string> {
                               auto it = environment.find(name);
                               // A name that is absent gives no value, while one set to an empty
                               // text gives that text, so tests can tell the two apart. The
                               // machine's real environment is never read here.
                               if (it == environment.end())
                                   return std::nullopt;
                               return it->second;
                           }};

    void advance(int64_t seconds) { now += std::chrono::seconds(seconds); }
};

TEST_F(SponsorFixture, FirstUseStartsTheSettlingWaitAndALaterRequestDoesNotMoveIt) {
    SponsorStatus fresh = sponsor.status();
    EXPECT_EQ(fresh.state, State::fresh);
    EXPECT_FALSE(fresh.nextAskAt);
    EXPECT_FALSE(fresh.firstUsedAt);
    EXPECT_EQ(fresh.headline, "Quorvel is free.");

    sponsor.noteClientActivity();
    // The second request comes five seconds later, so a wait that restarted would end five seconds
    // after the expected date.
    advance(5);
    sponsor.noteClientActivity();
    SponsorStatus used = sponsor.status();
    EXPECT_EQ(used.state, State::fresh);
    EXPECT_EQ(used.firstUsedAt, t0);
    EXPECT_EQ(used.nextAskAt, t0 + std::chrono::seconds(14 * day));
    EXPECT_EQ(config.settings().firstUsedAt, t0);
}

TEST_F(SponsorFixture, TheScheduleWalksThroughDueLaterAndTheLimit) {
    sponsor.noteClientActivity();
    // One second short of fourteen days. Together with the next step this fixes the limit as
    // inclusive.
    advance(14 * day - 1);
    EXPECT_EQ(sponsor.status().state, State::fresh);
    advance(1); // exactly fourteen days, to the second
    SponsorStatus due = sponsor.status();
    EXPECT_EQ(due.state, State::due);
    EXPECT_TRUE(due.shouldAsk);
    EXPECT_FALSE(due.isSponsor);
    EXPECT_FALSE(due.nextAskAt);
    EXPECT_EQ(due.headline, "Quorvel is free. $1 a month keeps it that way.");
    EXPECT_EQ(due.detail,
              "It is built and kept working by one person, and the part that keeps it alive \u2014 "
              "following macOS releases, fixing what Apple changes \u2014 never shows up in a "
              "feature list. $1 a month on GitHub Sponsors covers it. Give more, give once, or stop "
              "whenever you like. Nothing in either app changes either way, and this is the only "
              "place it is mentioned.");

    const Date answeredAt = now;
    SponsorStatus later = sponsor.record("later", answeredAt).value();
    EXPECT_EQ(later.state, State::later);
    EXPECT_FALSE(later.shouldAsk);
    EXPECT_EQ(later.timesAsked, 1);
    // The next request is counted from the answer, not from the first use.
    EXPECT_EQ(later.nextAskAt, answeredAt + std::chrono::seconds(90 * day));
    advance(90 * day);
    EXPECT_EQ(sponsor.status().state, State::due);

    // With the first answer these make three, the most that the default allows. Ten thousand days
    // later the state is still "later" with no next date, so the limit holds whatever time passes.
    sponsor.record("later", now).value();
    sponsor.record("later", now).value();
    advance(10'000 * day);
    SponsorStatus exhausted = sponsor.status();
    EXPECT_EQ(exhausted.state, State::later);
    EXPECT_EQ(exhausted.timesAsked, 3);
    EXPECT_FALSE(exhausted.nextAskAt);
    EXPECT_FALSE(exhausted.shouldAsk);
    EXPECT_EQ(exhausted.detail,
              "You have been asked about sponsoring as many times as this app is willing to "
              "ask. It will not come up again.");
}

TEST_F(SponsorFixture, SponsorAndDeclinedAreFinalAndEveryAnswerCounts) {
    // Answers are accepted and counted even though no first use was noted and no request was due.
    sponsor.record("later", now).value();
    sponsor.record("later", now).value();
    SponsorStatus sponsoring = sponsor.record("sponsor", now).value();
    EXPECT_EQ(sponsoring.state, State::sponsor);
    EXPECT_TRUE(sponsoring.isSponsor);
    EXPECT_FALSE(sponsoring.shouldAsk);
    EXPECT_EQ(sponsoring.timesAsked, 3);
    EXPECT_EQ(sponsoring.headline, "Thank you for sponsoring Quorvel.");
    EXPECT_EQ(sponsoring.detail,
              "You will not be asked again. You can change or cancel your sponsorship at any "
              "time on GitHub \u2014 nothing in either app depends on it.");

    // A later answer replaces the earlier one, even a sponsor's, and the count goes on from 3 to
    // 4, past the default limit on requests.
    SponsorStatus declined = sponsor.record("declined", now).value();
    EXPECT_EQ(declined.state, State::declined);
    EXPECT_FALSE(declined.isSponsor);
    EXPECT_EQ(declined.timesAsked, 4);
    EXPECT_FALSE(declined.nextAskAt);
    EXPECT_EQ(declined.headline, "Quorvel is free, and that is the end of it.");
    EXPECT_EQ(config.settings().sponsorDecision, (SponsorDecision{"declined", now, 4}));
}

TEST_F(SponsorFixture, EnvironmentOverridesAndTheirFallbacks) {
    struct Case {
        const char* variable;
        const char* value;
        State state;          // right after the first request
        const char* headline; // empty: not checked
    };
    // First use is set to now for every case, so the default wait of 14 days gives "fresh". A wait
    // of zero or less is over at once and gives "due". A limit of zero is already reached with no
    // request made, which gives "later"; "+0" counts as zero, while " 0" is refused and leaves the
    // default limit.
    const Case cases[] = {
        {"QUORVEL_SPONSOR_SETTLE_DAYS", "0", State::due, "Quorvel is free. $1 a month keeps it that way."},
        {"QUORVEL_SPONSOR_SETTLE_DAYS", "-3", State::due, ""},
        {"QUORVEL_SPONSOR_SETTLE_DAYS", "1.5", State::fresh, ""}, // not whole: the default 14
        {"QUORVEL_SPONSOR_MONTHLY", "5", State::fresh, ""},
        {"QUORVEL_SPONSOR_MAX_ASKS", "0", State::later, ""},
        {"QUORVEL_SPONSOR_MAX_ASKS", "+0", State::later, ""},
        {"QUORVEL_SPONSOR_MAX_ASKS", " 0", State::fresh, ""}, // a space is not part of a number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        EXPECT_TRUE(config.mutate([&](Config::Settings& s) { s.firstUsedAt = now; }));
        // Replaces the whole map, so the variable of the case before does not carry over.
        environment = {{c.variable, c.value}};
        SponsorStatus status = sponsor.status();
        EXPECT_EQ(status.state, c.state);
        if (*c.headline) {
            EXPECT_EQ(status.headline, c.headline);
        }
    }

    // Puts first use exactly fourteen days back, because the amount appears in the headline only
    // once the request is due.
    EXPECT_TRUE(
        config.mutate([&](Config::Settings& s) { s.firstUsedAt = now - std::chrono::seconds(14 * day); }));
    // The twenty-digit value is larger than a 64-bit integer can hold, about 9.2 × 10^18, so it
    // falls back to $1 just as "abc" does.
    for (const auto& [value, phrase] :
         std::map<std::string, std::string>{{"5", "$5 a month"},
                                            {"abc", "$1 a month"},
                                            {"", "$1 a month"},
                                            {"99999999999999999999", "$1 a month"}}) {
        environment = {{"QUORVEL_SPONSOR_MONTHLY", value}};
        SponsorStatus status = sponsor.status();
        EXPECT_EQ(status.headline, "Quorvel is free. " + phrase + " keeps it that way.") << value;
        EXPECT_NE(status.detail.find(phrase + " on GitHub Sponsors"), std::string::npos) << value;
    }

    environment = {{"QUORVEL_SPONSOR_URL", "https://example.org/give"}};
    EXPECT_EQ(sponsor.status().sponsorUrl, "https://example.org/give");
    environment = {{"QUORVEL_SPONSOR_URL", ""}};
    EXPECT_EQ(sponsor.status().sponsorUrl, SponsorManager::defaultSponsorUrl());
    EXPECT_EQ(sponsor.status().infoUrl, SponsorManager::infoUrl());
}

TEST_F(SponsorFixture, AHugeRepeatSettingSaturatesInsteadOfWrappingIntoThePast) {
    // This many days times 86400 is about 8.6 × 10^22 seconds, far beyond a 64-bit integer.
    // Wrapped around, the next date could land in the past and make the request due; held at the
    // maximum, it is still ahead a year later.
    environment = {{"QUORVEL_SPONSOR_REPEAT_DAYS", "999999999999999999"}};
    EXPECT_TRUE(config.mutate([&](Config::Settings& s) { s.firstUsedAt = now; }));
    sponsor.record("later", now).value();
    advance(365 * day);
    EXPECT_EQ(sponsor.status().state, State::later);
}

TEST_F(SponsorFixture, TheRecordEncodesItsKeysAndLeavesAbsentDatesOut) {
    Json fresh = sponsor.status().toJSON();
    std::vector<std::string> keys;
    for (auto it = fresh.begin(); it != fresh.end(); ++it)
        keys.push_back(it.key());
    // The comparison includes the order of the keys. The two dates are missing from the list
    // altogether, not present as null.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"state", "should_ask", "is_sponsor", "headline", "detail",
                                        "sponsor_url", "info_url", "suggested_monthly", "times_asked"}));
    EXPECT_EQ(fresh["state"], "new");

    sponsor.noteClientActivity();
    Json used = sponsor.status().toJSON();
    EXPECT_EQ(used["first_used_at"], "2023-11-14T22:13:20Z");
    // Fourteen days after the first use above.
    EXPECT_EQ(used["next_ask_at"], "2023-11-28T22:13:20Z");
}

HTTPRequest post(std::string body) {
    HTTPRequest request;
    request.method = "POST";
    request.path = "/api/v1/sponsor";
    request.body = std::move(body);
    return request;
}

TEST_F(SponsorFixture, TheChoiceEndpointRecordsValidChoicesAndRefusesTheRestAs400) {
    Router router(config);
    addSponsorEndpoints(router, sponsor);
    struct Case {
        std::string body;
        int status;
        std::string detail; // a prefix for the decoder's texts
    };
    // Choices are matched exactly, so a capital letter is refused. A missing key, a number or a
    // body that is not an object fails earlier, in decoding, and gets the other message. An
    // unknown extra key does no harm.
    const Case cases[] = {
        {R"({"choice":"later"})", 200, ""},
        {R"({"choice":"Sponsor"})", 400, "choice must be one of: sponsor, later, declined"},
        {R"({"choice":"maybe"})", 400, "choice must be one of: sponsor, later, declined"},
        {R"({"choice":""})", 400, "choice must be one of: sponsor, later, declined"},
        {R"({})", 400, "could not parse JSON body: "},
        {R"({"choice":5})", 400, "could not parse JSON body: "},
        {R"(["sponsor"])", 400, "could not parse JSON body: "},
        {"choice=sponsor", 400, "could not parse JSON body: "},
        {"", 400, "could not parse JSON body: "},
        {R"({"choice":"sponsor","extra":1})", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto answer = router.dispatch(post(c.body), {"sponsor"});
        // A refusal comes back as an error and not as a response, so it is turned into one here
        // and both kinds are checked alike.
        HTTPResponse response = answer ? *answer : errorResponse(APIError::from(answer.error()));
        EXPECT_EQ(response.status, c.status);
        Json body = JSONCoding::decode(response.body);
        if (c.status == 200)
            continue;
        EXPECT_EQ(body["error"], "bad_request");
        std::string detail = body["detail"];
        EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail);
        // The expected texts that end in a space are the decoder's prefixes, after which more must
        // follow. Successful cases have left the loop by now, so back() is not called on their
        // empty text.
        if (c.detail.back() == ' ') {
            EXPECT_GT(detail.size(), c.detail.size()) << "the decoder's description follows";
        }
    }
    // Only the two valid answers were stored.
    EXPECT_EQ(config.settings().sponsorDecision->choice, "sponsor");
    // The first and the last case were the valid ones; a refused choice must not raise the count.
    EXPECT_EQ(config.settings().sponsorDecision->timesAsked, 2);

    HTTPRequest get;
    get.method = "GET";
    get.path = "/api/v1/sponsor";
    Json status = JSONCoding::decode(router.dispatch(get, {"sponsor"})->body);
    EXPECT_EQ(status["state"], "sponsor");
    EXPECT_EQ(status["is_sponsor"], true);
}

} // namespace

TEST_F(SponsorFixture, AFirstUseOrAChoiceThatCannotBeWrittenHoldsNowhereAndIsTriedAgainAMinuteLater) {
    // A folder in the file's place: no write can put config.json there, whatever the user's rights.
    std::filesystem::remove(config.filePath());
    std::filesystem::create_directory(config.filePath());
    auto refused = sponsor.record("later", now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::storage)
        << "the agent's own file, not the client's mistake";
    // The failed write must also leave the answer out of memory, or the status would claim
    // something that is gone after a restart.
    EXPECT_EQ(sponsor.status().state, State::fresh) << "the choice is not shown as made";

    // This attempt fails as well, and the minute's wait runs from here.
    sponsor.noteClientActivity();
    EXPECT_FALSE(sponsor.status().firstUsedAt);
    std::filesystem::remove(config.filePath());
    // The file can be written again, but at 59 seconds the activity is passed over without a try.
    // At 60 it is saved.
    advance(59);
    sponsor.noteClientActivity();
    EXPECT_FALSE(config.settings().firstUsedAt) << "not at every request";
    advance(1);
    sponsor.noteClientActivity();
    // The time of the successful attempt is stored, t0 plus 60 seconds, and not that of the one
    // that failed.
    EXPECT_EQ(config.settings().firstUsedAt, now);
}

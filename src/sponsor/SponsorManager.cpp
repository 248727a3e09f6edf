/*
 * Works out whether the sponsorship prompt is due, and its text, from the stored answer, the first
 * use, the clock and the environment. noteClientActivity() stores the first use, which starts the
 * settling period; record() replaces the answer and raises the count of asks; status() derives the
 * state from both. A stored answer of sponsor or declined outranks every date and limit. Between
 * calls the object itself changes only the retry time for a failed first-use write, guarded by its
 * lock.
 */
#include "sponsor/SponsorManager.h"

#include "base/Text.h"

#include <cstdlib>

#ifndef QUORVEL_SPONSOR_URL
// Applies only when the build defines no address itself. The environment variable of the same name
// is read at run time and takes precedence in settings().
#define QUORVEL_SPONSOR_URL "https://github.com/sponsors/quorvel"
#endif
#ifndef QUORVEL_SPONSOR_INFO_URL
#define QUORVEL_SPONSOR_INFO_URL "https://quorvel.app/sponsor"
#endif

namespace quorvel {

namespace {
constexpr const char* freeHeadline = "Quorvel is free.";
constexpr const char* freeDetail = "Every feature, on every PC you pair, with no account and no expiry.";
constexpr const char* sponsorHeadline = "Thank you for sponsoring Quorvel.";
constexpr const char* sponsorDetail =
    "You will not be asked again. You can change or cancel your sponsorship at "
    "any time on GitHub \u2014 nothing in either app depends on it.";
constexpr const char* declinedHeadline = "Quorvel is free, and that is the end of it.";
constexpr const char* declinedDetail =
    "You will not be asked again. If you ever change your mind, the link lives here in Settings.";
constexpr const char* exhaustedDetail = "You have been asked about sponsoring as many times as this app is "
                                        "willing to ask. It will not come up again.";

// A whole decimal number with an optional sign and nothing else; anything else keeps the default.
int64_t integerSetting(const std::optional<std::string>& text, int64_t fallback) {
    if (!text)
        return fallback;
    return Text::parseSignedInt64(*text).value_or(fallback);
}
// A huge setting saturates instead of wrapping around into the past.
Date addDays(Date anchor, int64_t days) {
    // With 14 days the product is 1209600 seconds, added to the anchor. With 200000000000000 days
    // the product no longer fits, so the result becomes INT64_MAX. The sign of days picks the
    // limit because it gives the direction of the overflow.
    int64_t seconds = 0;
    int64_t result = 0;
    const int64_t limit = days < 0 ? INT64_MIN : INT64_MAX;
    if (__builtin_mul_overflow(days, int64_t{86400}, &seconds) ||
        __builtin_add_overflow(anchor.time_since_epoch().count(), seconds, &result))
        result = limit;
    return Date(std::chrono::seconds(result));
}
} // namespace

const char* SponsorManager::defaultSponsorUrl() {
    return QUORVEL_SPONSOR_URL;
}
const char* SponsorManager::infoUrl() {
    return QUORVEL_SPONSOR_INFO_URL;
}

SponsorManager::SponsorManager(Config& config, Clock now, Environment environment)
    : m_config(config), m_now(std::move(now)), m_environment(std::move(environment)) {}

Date SponsorManager::systemNow() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::optional<std::string> SponsorManager::processEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    // Copied because a later change to the environment may invalidate the pointer from getenv.
    return std::string(value);
}

bool SponsorManager::isChoice(std::string_view text) {
    for (const char* choice : choices)
        if (text == choice)
            return true;
    return false;
}

// Each field is assigned here, so these fallbacks, not the initialisers in Settings, decide the
// defaults; keep the two alike.
SponsorManager::Settings SponsorManager::settings() const {
    Settings settings;
    auto url = m_environment("QUORVEL_SPONSOR_URL");
    settings.sponsorUrl = url && !url->empty() ? *url : defaultSponsorUrl();
    settings.suggestedMonthly = integerSetting(m_environment("QUORVEL_SPONSOR_MONTHLY"), 1);
    settings.maxAsks = integerSetting(m_environment("QUORVEL_SPONSOR_MAX_ASKS"), 3);
    settings.repeatDays = integerSetting(m_environment("QUORVEL_SPONSOR_REPEAT_DAYS"), 90);
    settings.settleDays = integerSetting(m_environment("QUORVEL_SPONSOR_SETTLE_DAYS"), 14);
    return settings;
}

// The checks run from the most final to the least, and shouldAsk becomes true only in the last
// case. With the default settings and a first use on day 0, the state is fresh until day 14, then
// due. A first answer of later on day 20 gives later until day 110, then due again; the third such
// answer ends the asking.
SponsorStatus SponsorManager::status() const {
    const Settings settings = this->settings();
    const std::optional<SponsorDecision> decision = m_config.settings().sponsorDecision;
    const std::optional<Date> firstUsedAt = m_config.settings().firstUsedAt;
    const Date now = m_now();

    SponsorStatus status;
    status.sponsorUrl = settings.sponsorUrl;
    status.infoUrl = infoUrl();
    status.suggestedMonthly = settings.suggestedMonthly;
    status.timesAsked = decision ? decision->timesAsked : 0;
    status.firstUsedAt = firstUsedAt;
    status.headline = freeHeadline;
    status.detail = freeDetail;

    using State = SponsorStatus::State;
    if (decision && decision->choice == "sponsor") {
        status.state = State::sponsor;
        status.isSponsor = true;
        status.headline = sponsorHeadline;
        status.detail = sponsorDetail;
        return status;
    }
    if (decision && decision->choice == "declined") {
        status.state = State::declined;
        status.headline = declinedHeadline;
        status.detail = declinedDetail;
        return status;
    }
    if (!firstUsedAt) {
        status.state = State::fresh;
        return status;
    }
    // Reached without a decision too: a limit of 0 or less silences the prompt from the first use
    // on.
    if (status.timesAsked >= settings.maxAsks) {
        status.state = State::later;
        status.detail = exhaustedDetail;
        return status;
    }
    const Date anchor = decision ? decision->at : *firstUsedAt;
    const int64_t days = decision ? settings.repeatDays : settings.settleDays;
    const Date nextAskAt = addDays(anchor, days);
    if (now < nextAskAt) {
        status.state = decision ? State::later : State::fresh;
        status.nextAskAt = nextAskAt;
        return status;
    }
    const std::string monthly = "$" + std::to_string(settings.suggestedMonthly) + " a month";
    status.state = State::due;
    status.shouldAsk = true;
    status.headline = "Quorvel is free. " + monthly + " keeps it that way.";
    status.detail = "It is built and kept working by one person, and the part that keeps it alive \u2014 "
                    "following macOS releases, fixing what Apple changes \u2014 never shows up in a feature "
                    "list. " +
                    monthly +
                    " on GitHub Sponsors covers it. Give more, give once, or stop whenever you like. Nothing "
                    "in either app changes either way, and this is the only place it is mentioned.";
    return status;
}

Result<SponsorStatus> SponsorManager::record(std::string_view choice, Date now) {
    // Checked before anything is stored, because status() handles any text other than sponsor and
    // declined like an answer of later.
    if (!isChoice(choice))
        return Error::badInput(notAChoiceText);
    auto stored = m_config.mutate([&](Config::Settings& settings) {
        // The count rises with each recorded answer, whichever it is, and not when the prompt is
        // shown.
        int64_t count = settings.sponsorDecision ? settings.sponsorDecision->timesAsked : 0;
        settings.sponsorDecision = SponsorDecision{std::string(choice), now, count + 1};
    });
    // A choice that could not be kept would come back at the next start: the client must hear it failed.
    // The agent's own file failed, whatever the system's reason: never the client's mistake.
    if (!stored)
        return Error(Error::Kind::storage, stored.error().description(), stored.error().code());
    return status();
}

void SponsorManager::noteClientActivity() {
    // Checked before the update so that the common case costs only a read.
    if (m_config.settings().firstUsedAt)
        return;
    const Date now = m_now();
    {
        // The lock covers just the retry time and is released before the update, so it is not held
        // while the store works.
        std::lock_guard guard(m_firstUseLock);
        if (m_firstUseRetryAt && now < *m_firstUseRetryAt)
            return;
    }
    // The store has logged why it could not be written.
    auto stored = m_config.mutate([&](Config::Settings& settings) {
        // Tested again inside the update, since another request may have stored the first use
        // after the check above, and that date must stay.
        if (!settings.firstUsedAt)
            settings.firstUsedAt = now;
    });
    std::lock_guard guard(m_firstUseLock);
    // After a failure at 12:00:00, calls return early until 12:01:00, when the next one tries
    // again; success clears the time.
    m_firstUseRetryAt = stored ? std::nullopt : std::optional<Date>(now + std::chrono::minutes(1));
}

} // namespace quorvel

/*
 * Caps the number of sends per window of hours and per minute, from a sorted list of send times
 * held in memory and in a JSON file. check() only asks whether a send may go out, record() counts
 * one and returns its time, and forget() takes that time back for a send that failed. These and
 * budget() go through m_queue, and the helpers ending in Locked are called from inside it. Loading
 * happens on first use, and times that have left the window are dropped along the way.
 */
#include "sending/SendRateLimiter.h"

#include "base/Log.h"
#include "platform/Files.h"

#include <algorithm>

namespace quorvel {

namespace {

constexpr std::chrono::seconds burstSpan{60};
constexpr int64_t burstRetryAfter = 60;

// A setting of 0 or less counts as one hour and one above maxWindowHours as that maximum, so the
// window is never empty or negative.
std::chrono::hours windowOf(int64_t hours) {
    return std::chrono::hours(std::clamp<int64_t>(hours, 1, SendRateLimiter::maxWindowHours));
}

// The comparison is strict: with a span of 60 seconds, a send exactly 60 seconds old no longer
// counts. The window is measured in the same way.
int64_t countLaterThan(const std::vector<SendRateLimiter::TimePoint>& sends,
                       SendRateLimiter::TimePoint cutoff) {
    return std::count_if(sends.begin(), sends.end(), [&](auto send) { return send > cutoff; });
}

} // namespace

Json SendRateLimiter::Budget::toJSON() const {
    return JSONObject()
        .set("used", used)
        .set("limit", limit)
        .set("windowHours", windowHours)
        .set("burstUsed", burstUsed)
        .set("burstLimit", burstLimit)
        .set("resetsAt", resetsAt)
        .json();
}

SendRateLimiter::SendRateLimiter(Config& config, std::string supportDirectory, std::function<TimePoint()> now)
    : m_config(config), m_path(std::move(supportDirectory) + "/" + fileName), m_now(std::move(now)) {
    // An empty function would throw when called, so the system clock stands in.
    if (!m_now)
        m_now = [] { return Clock::now(); };
}

std::string SendRateLimiter::burstRefusalText(int64_t burstPerMinute) {
    return "More than " + std::to_string(burstPerMinute) +
           " messages in a minute. This is almost always a "
           "client retrying in a loop rather than a person typing, and sending at "
           "machine speed is what gets an Apple ID restricted.";
}

std::string SendRateLimiter::windowRefusalText(int64_t count, int64_t windowHours) {
    return std::to_string(count) + " " + (count == 1 ? "message" : "messages") + " sent in the last " +
           std::to_string(windowHours) +
           " hours, which is "
           "this Mac's limit. The cap exists to keep Apple from restricting your Apple "
           "ID for sending at machine speed. It can be raised in the agent's settings.";
}

// Decides from its arguments alone and returns nothing when a send is allowed. The burst is tested
// first, so when both limits are reached the refusal is the burst one with its fixed wait.
std::optional<Error> SendRateLimiter::refusal(const std::vector<TimePoint>& sends, TimePoint now,
                                              int64_t limit, int64_t windowHours, int64_t burstPerMinute) {
    // With a burst limit of 10, ten sends in the last minute refuse the eleventh.
    if (countLaterThan(sends, now - burstSpan) >= burstPerMinute)
        return Error::refused(burstRefusalText(burstPerMinute))
            .named(refusalReason)
            .retryingAfter(burstRetryAfter);

    const std::chrono::hours window = windowOf(windowHours);
    std::optional<TimePoint> oldest;
    int64_t count = 0;
    // Filters by the window and looks for the oldest time itself, so the list need be neither
    // trimmed nor sorted.
    for (TimePoint send : sends) {
        if (send <= now - window)
            continue;
        ++count;
        if (!oldest || send < *oldest)
            oldest = send;
    }
    if (count < limit)
        return std::nullopt;
    // The wait lasts until the oldest counted send leaves the window: sent 23 hours ago in a
    // window of 24, it gives 3600 seconds. A limit of 0 can refuse with no sends at all, and then
    // the wait is a whole window.
    TimePoint resetsAt = oldest.value_or(now) + window;
    int64_t retryAfter = std::chrono::duration_cast<std::chrono::seconds>(resetsAt - now).count();
    // The cast drops fractions, so a wait of under a second would come out as 0; it is raised to
    // 1.
    return Error::refused(windowRefusalText(count, window.count()))
        .named(refusalReason)
        .retryingAfter(std::max<int64_t>(retryAfter, 1));
}

int64_t SendRateLimiter::windowHours() {
    return windowOf(m_config.settings().sendWindowHours).count();
}

void SendRateLimiter::loadIfNeededLocked() {
    if (m_loaded)
        return;
    // Read once per process whatever happens: a file that fails to load is replaced at the next record.
    m_loaded = true;
    auto bytes = platform::readFile(m_path);
    if (!bytes)
        return;
    // Filled aside, so one unreadable entry discards the whole file and m_sends stays empty.
    std::vector<TimePoint> sends;
    try {
        Json log = JSONCoding::decode(*bytes);
        if (!log.is_array())
            return;
        for (const Json& entry : log) {
            if (!entry.is_string())
                return;
            auto date = JSONCoding::parseDate(entry.get<std::string>());
            if (!date)
                return;
            sends.push_back(*date);
        }
    } catch (const JSONCoding::DecodingError&) {
        return;
    }
    // trimLocked and budget() rely on ascending order, which the file's contents do not guarantee.
    std::sort(sends.begin(), sends.end());
    m_sends = std::move(sends);
    trimLocked(m_now());
}

// Erases everything before the first time inside the window, which is right only for a list in
// ascending order. The setting is read anew at each call, so a shortened window takes effect at
// the next trim.
void SendRateLimiter::trimLocked(TimePoint now) {
    const TimePoint cutoff = now - windowOf(m_config.settings().sendWindowHours);
    auto firstInside = std::find_if(m_sends.begin(), m_sends.end(), [&](auto send) { return send > cutoff; });
    m_sends.erase(m_sends.begin(), firstInside);
}

// Times are written rounded down to whole seconds, so after a restart a send can count as up to a
// second older than it did in memory.
Result<void> SendRateLimiter::persistLocked() {
    Json log = Json::array();
    for (TimePoint send : m_sends)
        log.push_back(JSONCoding::formatDate(std::chrono::floor<std::chrono::seconds>(send)));
    return platform::writeFileAtomically(m_path, JSONCoding::encode(log), 0600);
}

// Counts nothing and writes nothing; a send enters the list only through record().
Result<void> SendRateLimiter::check() {
    std::optional<Error> refused = m_queue.sync([&] {
        loadIfNeededLocked();
        TimePoint now = m_now();
        trimLocked(now);
        const Config::Settings settings = m_config.settings();
        return refusal(m_sends, now, settings.sendLimitPerWindow, windowHours(), settings.sendBurstPerMinute);
    });
    if (refused)
        return *refused;
    return {};
}

// The returned time is what forget() needs to find this send again, so it must be passed back
// unchanged.
Result<SendRateLimiter::TimePoint> SendRateLimiter::record() {
    return m_queue.sync([&]() -> Result<TimePoint> {
        loadIfNeededLocked();
        TimePoint now = m_now();
        trimLocked(now);
        // Copied after the trim, so a failed write undoes only the new send and expired times stay
        // dropped.
        const std::vector<TimePoint> before = m_sends;
        // In order even when the clock went back, since trimming relies on it.
        m_sends.insert(std::upper_bound(m_sends.begin(), m_sends.end(), now), now);
        if (auto written = persistLocked(); !written) {
            m_sends = before;
            Log::write("could not record a send: %@", {written.error().description()});
            return written.error();
        }
        return now;
    });
}

// Looks for the exact time. One that is no longer in the list, for instance because it was
// trimmed, needs no change and no write.
void SendRateLimiter::forget(TimePoint send) {
    m_queue.sync([&] {
        auto found = std::find(m_sends.begin(), m_sends.end(), send);
        if (found == m_sends.end())
            return;
        m_sends.erase(found);
        // Counting a send that did not happen errs on the safe side: it stays, as on disk.
        if (auto written = persistLocked(); !written) {
            m_sends.insert(std::upper_bound(m_sends.begin(), m_sends.end(), send), send);
            Log::write("could not take back a send that failed: %@", {written.error().description()});
        }
    });
}

SendRateLimiter::Budget SendRateLimiter::budget() {
    return m_queue.sync([&] {
        loadIfNeededLocked();
        TimePoint now = m_now();
        trimLocked(now);
        const Config::Settings settings = m_config.settings();
        Budget budget;
        // After the trim the list holds no send older than the window, so its size is the count.
        budget.used = static_cast<int64_t>(m_sends.size());
        budget.limit = settings.sendLimitPerWindow;
        // The clamped window, which can differ from the number in the settings.
        budget.windowHours = windowHours();
        budget.burstUsed = countLaterThan(m_sends, now - burstSpan);
        budget.burstLimit = settings.sendBurstPerMinute;
        // The front is the oldest send, as the list is sorted; without sends there is nothing to
        // expire and resetsAt stays unset.
        if (!m_sends.empty())
            budget.resetsAt =
                std::chrono::floor<std::chrono::seconds>(m_sends.front() + windowOf(budget.windowHours));
        return budget;
    });
}

} // namespace quorvel

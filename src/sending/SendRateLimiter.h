#pragma once

#include "base/JSONCoding.h"
#include "base/Result.h"
#include "base/SerialQueue.h"
#include "settings/Config.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// Caps how fast clients can make this Mac send: at most sendLimitPerWindow successful sends in a sliding
// window of sendWindowHours, and at most sendBurstPerMinute in any 60 seconds. The log of recent sends
// survives restarts in send-log.json. The service owns the one limiter of its support directory
// (RelayService::sendLimiter), so that the send endpoint and the status answer share its log.
class SendRateLimiter {
public:
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;

    struct Budget {
        int64_t used = 0;
        int64_t limit = 0;
        int64_t windowHours = 0;
        int64_t burstUsed = 0;
        int64_t burstLimit = 0;
        std::optional<Date> resetsAt;

        Json toJSON() const;
        bool operator==(const Budget&) const = default;
    };

    static constexpr const char* fileName = "send-log.json";
    // Longer windows read as this one (about a century), so that every date and delay computed from the
    // window stays far inside what the clock can represent.
    static constexpr int64_t maxWindowHours = 876000;

    // `now` is the clock the limiter reads; the default is the system clock.
    SendRateLimiter(Config& config, std::string supportDirectory, std::function<TimePoint()> now = {});
    SendRateLimiter(const SendRateLimiter&) = delete;
    SendRateLimiter& operator=(const SendRateLimiter&) = delete;

    // Refused, named "rate_limited" with the seconds until a send may go, when a send now would break a
    // cap. Records nothing.
    Result<void> check();
    // A send about to be made, now, written to the log before it goes out: a send the log could not keep
    // would not count after a restart. On failure the log is as it was, and nothing may be sent.
    Result<TimePoint> record();
    // Takes back a recorded send that did not happen; a log that cannot be written then keeps it.
    void forget(TimePoint send);
    Budget budget();

    static constexpr const char* refusalReason = "rate_limited";
    // The refusal for a send at `now` given the log, or nothing when the send may go ahead.
    static std::optional<Error> refusal(const std::vector<TimePoint>& sends, TimePoint now, int64_t limit,
                                        int64_t windowHours, int64_t burstPerMinute);
    static std::string burstRefusalText(int64_t burstPerMinute);
    static std::string windowRefusalText(int64_t count, int64_t windowHours);

private:
    void loadIfNeededLocked();
    void trimLocked(TimePoint now);
    Result<void> persistLocked();
    int64_t windowHours();

    SerialQueue m_queue{"relay.sendlimit"};
    Config& m_config;
    std::string m_path;
    std::function<TimePoint()> m_now;
    std::vector<TimePoint> m_sends;
    bool m_loaded = false;
};

} // namespace quorvel

#pragma once

#include "base/Result.h"
#include "settings/Config.h"
#include "sponsor/SponsorStatus.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Decides whether the sponsorship prompt is due and what it says. Holds nothing: every call reads the
// first use and the last answer from the configuration, and the settings from the environment.
class SponsorManager {
public:
    static constexpr const char* choices[] = {"sponsor", "later", "declined"};
    static constexpr const char* notAChoiceText = "choice must be one of: sponsor, later, declined";

    // The settings, which the environment can override at every call.
    struct Settings {
        std::string sponsorUrl;
        int64_t suggestedMonthly = 1;
        int64_t maxAsks = 3;
        int64_t repeatDays = 90;
        int64_t settleDays = 14;
    };
    using Environment = std::function<std::optional<std::string>(const char* name)>;
    using Clock = std::function<Date()>;

    // The project's pages, fixed when the agent is built.
    static const char* defaultSponsorUrl();
    static const char* infoUrl();

    explicit SponsorManager(Config& config, Clock now = systemNow,
                            Environment environment = processEnvironment);

    SponsorStatus status() const;
    // `choice` must be one of `choices` (anything else is bad input); stores it as the latest answer and
    // returns the new status, or the store's error when it could not be kept.
    Result<SponsorStatus> record(std::string_view choice, Date now);
    // Remembers the first authorized client request.
    void noteClientActivity();

    Settings settings() const;
    Date now() const { return m_now(); }
    static bool isChoice(std::string_view text);

    static Date systemNow();
    static std::optional<std::string> processEnvironment(const char* name);

private:
    Config& m_config;
    Clock m_now;
    Environment m_environment;
    // A first use that could not be written is tried again a minute later, not at every request.
    std::mutex m_firstUseLock;
    std::optional<Date> m_firstUseRetryAt;
};

} // namespace quorvel

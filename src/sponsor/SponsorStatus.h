#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// Where the user stands with the sponsorship prompt, and what to show for it.
struct SponsorStatus {
    enum class State { fresh, due, later, sponsor, declined };

    State state = State::fresh;
    bool shouldAsk = false;
    bool isSponsor = false;
    std::string headline;
    std::string detail;
    std::string sponsorUrl;
    std::string infoUrl;
    int64_t suggestedMonthly = 1;
    int64_t timesAsked = 0;
    std::optional<Date> firstUsedAt;
    std::optional<Date> nextAskAt;

    // "new", "due", "later", "sponsor", "declined".
    static const char* text(State state);
    Json toJSON() const;
    bool operator==(const SponsorStatus&) const = default;
};

} // namespace quorvel

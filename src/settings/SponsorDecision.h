#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// The user's last answer to the sponsorship prompt, as config.json keeps it.
struct SponsorDecision {
    std::string choice; // "sponsor", "later" or "declined"
    Date at;
    int64_t timesAsked = 0;

    bool operator==(const SponsorDecision&) const = default;

    // config.json spells its keys as the fields are named.
    Json toStoredJSON() const;
    // Throws JSONCoding::DecodingError.
    static SponsorDecision fromStoredJSON(const Json& json);
};

} // namespace quorvel

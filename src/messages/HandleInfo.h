/*
 * Holds one address as a plain value that can be compared and written as JSON.
 */
#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// One address known to Messages.
struct HandleInfo {
    int64_t id = 0;
    std::string address{};
    std::string service{};
    std::optional<std::string> uncanonicalizedId{};

    Json toJSON() const;
    // The id takes part, so the same address under two ids is unequal.
    bool operator==(const HandleInfo&) const = default;
};

} // namespace quorvel

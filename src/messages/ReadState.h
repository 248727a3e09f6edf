#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// The read and delivery state of one message, as the "read" event carries it.
struct ReadState {
    int64_t id = 0;
    std::optional<std::string> chatGuid{};
    bool isFromMe = false;
    bool isRead = false;
    bool isDelivered = false;
    std::optional<Date> dateRead{};
    std::optional<Date> dateDelivered{};

    Json toJSON() const;
    bool operator==(const ReadState&) const = default;
};

} // namespace quorvel

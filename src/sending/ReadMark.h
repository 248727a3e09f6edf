#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// A client's shared reading position in one conversation: the newest message shown to the user.
struct ReadMark {
    std::string chatGuid;
    int64_t readToId = 0;
    // When the agent accepted the mark, by its own clock.
    Date at;
    std::optional<std::string> clientId;

    Json toJSON() const;
    // Throws JSONCoding::DecodingError.
    static ReadMark fromJSON(const Json& json);
    bool operator==(const ReadMark&) const = default;
};

} // namespace quorvel

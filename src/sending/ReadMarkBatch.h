#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The body of a read-mark report: the positions a client has shown, per conversation.
struct ReadMarkBatch {
    struct Item {
        std::string chatGuid;
        int64_t readToId = 0;
    };
    std::vector<Item> items;
    // The reporting client's self-chosen name.
    std::optional<std::string> clientId;

    // Throws JSONCoding::DecodingError when "items" or a key of an item is missing or mistyped.
    static ReadMarkBatch fromJSON(const Json& json);
};

} // namespace quorvel

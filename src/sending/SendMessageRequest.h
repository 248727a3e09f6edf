#pragma once

#include "base/JSONCoding.h"

#include <optional>
#include <string>

namespace quorvel {

// The body of a send; every field is optional.
struct SendMessageRequest {
    std::optional<std::string> chatGuid{};
    std::optional<std::string> handle{};
    std::optional<std::string> service{};
    std::optional<std::string> text{};
    // The token of an earlier upload; its key on the wire is "attachment_path".
    std::optional<std::string> uploadToken{};

    // Throws JSONCoding::DecodingError describing what is wrong; a request's body goes through decodeBody.
    static SendMessageRequest fromJSON(const Json& json);
};

} // namespace quorvel

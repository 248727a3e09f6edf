#pragma once

#include "base/JSONCoding.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The body of a send; every field is optional.
struct SendMessageRequest {
    std::optional<std::string> chatGuid;
    std::optional<std::string> handle;
    std::optional<std::string> service;
    std::optional<std::string> text;
    // An upload token, despite the key's name.
    std::optional<std::string> attachmentPath;

    // Throws JSONCoding::DecodingError describing what is wrong.
    static SendMessageRequest decode(std::string_view body);
};

} // namespace quorvel

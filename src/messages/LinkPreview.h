#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// The rich link a message carries, with the ids of the attachments that hold its image and icon.
struct LinkPreview {
    std::string url{};
    std::optional<std::string> originalUrl{};
    std::optional<std::string> title{};
    std::optional<std::string> summary{};
    std::optional<std::string> itemType{};
    std::optional<int64_t> imageAttachmentId{};
    std::optional<int64_t> iconAttachmentId{};

    Json toJSON() const;
    bool operator==(const LinkPreview&) const = default;
};

} // namespace quorvel

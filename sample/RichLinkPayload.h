#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::sample {

// A link preview as Messages archives it into message.payload_data: a "RichLink" object whose
// "richLinkMetadata" is an "LPLinkMetadata" with NSURL values, texts, and "image" and "icon" substitutes
// that name pictures by their position among the message's attachments.
struct RichLinkPayload {
    std::optional<std::string> url{};
    std::optional<std::string> originalUrl{};
    std::optional<std::string> title{};
    std::optional<std::string> summary{};
    std::optional<std::string> siteName{};
    std::optional<std::string> itemType{};
    std::optional<int64_t> imageIndex{};
    std::optional<int64_t> iconIndex{};
    // Without the "RichLink" wrapper the metadata object is the root, as some writers leave it.
    bool wrapped = true;
    // URLs as plain strings instead of NSURL objects.
    bool plainURLs = false;

    std::vector<uint8_t> binary() const;
    std::vector<uint8_t> xml() const;
};

} // namespace quorvel::sample

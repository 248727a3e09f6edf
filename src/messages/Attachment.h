/*
 * Describes one attached file to clients, comparable field by field and convertible to JSON.
 */
#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// One file of a message, served under `url`.
struct Attachment {
    int64_t id = 0;
    std::string guid{};
    std::optional<std::string> filename{};
    std::optional<std::string> mimeType{};
    std::optional<std::string> uti{};
    int64_t totalBytes = 0;
    bool isSticker = false;
    std::string url{};

    // Id 42 gives "/api/v1/attachments/42". Nothing here stores it in `url`; whoever fills the
    // struct does.
    static std::string urlFor(int64_t id) { return "/api/v1/attachments/" + std::to_string(id); }

    Json toJSON() const;
    bool operator==(const Attachment&) const = default;
};

} // namespace quorvel

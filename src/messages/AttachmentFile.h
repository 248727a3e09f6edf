#pragma once

#include <optional>
#include <string>

namespace quorvel {

// The stored file of one attachment, as the attachment endpoint delivers it.
struct AttachmentFile {
    std::string url; // the file's path, "~" expanded
    std::optional<std::string> mimeType;
    std::string filename; // the name to offer the client
    bool operator==(const AttachmentFile&) const = default;
};

} // namespace quorvel

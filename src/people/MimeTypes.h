#pragma once

#include <optional>
#include <string>

namespace quorvel::MimeTypes {

// The MIME type of an attachment from its type identifier, its file name, or the file's first bytes.
std::optional<std::string> from(const std::optional<std::string>& uti,
                                const std::optional<std::string>& filename,
                                const std::optional<std::string>& path);

// The MIME type read off a file's first bytes.
std::optional<std::string> sniff(const std::string& path);

} // namespace quorvel::MimeTypes

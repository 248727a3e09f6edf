#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {
class TypeRegistry;
}

namespace quorvel::MimeTypes {

// File-name extensions (lower case) whose types a platform registry may not know.
struct FallbackEntry {
    std::string_view extension;
    std::string_view mimeType;
};
inline constexpr std::array<FallbackEntry, 6> fallback{{
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
    {"webp", "image/webp"},
    {"caf", "audio/x-caf"},
    {"amr", "audio/amr"},
}};

// The MIME type of an attachment from its type identifier, its file name, or the file's first bytes.
std::optional<std::string> from(const std::optional<std::string>& uti,
                                const std::optional<std::string>& filename,
                                const std::optional<std::string>& path);

// The same, asking `registry` instead of the platform's registry.
std::optional<std::string> from(const std::optional<std::string>& uti,
                                const std::optional<std::string>& filename,
                                const std::optional<std::string>& path,
                                const platform::TypeRegistry& registry);

// The MIME type read off a file's first bytes.
std::optional<std::string> sniff(const std::string& path);

} // namespace quorvel::MimeTypes

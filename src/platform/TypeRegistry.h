#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// What the system knows about data types: uniform type identifiers and the file-name extensions of
// data types, each with its preferred MIME type.
class TypeRegistry {
public:
    virtual ~TypeRegistry() = default;

    // The preferred MIME type of a type identifier the system knows ("public.jpeg": "image/jpeg").
    virtual std::optional<std::string> mimeTypeForIdentifier(std::string_view identifier) const = 0;

    // The preferred MIME type of the data type that a lower-case file-name extension stands for.
    virtual std::optional<std::string> mimeTypeForExtension(std::string_view extension) const = 0;

    // This platform's registry.
    static const TypeRegistry& system();
};

} // namespace quorvel::platform

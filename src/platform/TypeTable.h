#pragma once

#include "platform/TypeRegistry.h"

namespace quorvel::platform {

// A registry answered from a built-in table of the types that Messages attachments carry, for systems
// without a type registry of their own.
class TypeTable final : public TypeRegistry {
public:
    std::optional<std::string> mimeTypeForIdentifier(std::string_view identifier) const override;
    std::optional<std::string> mimeTypeForExtension(std::string_view extension) const override;
};

} // namespace quorvel::platform

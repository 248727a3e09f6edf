#include "platform/TypeRegistry.h"

#include "platform/TypeTable.h"

namespace quorvel::platform {

// Linux has no system-wide registry of type identifiers, so the built-in table is the registry.
const TypeRegistry& TypeRegistry::system() {
    static const TypeTable table;
    return table;
}

} // namespace quorvel::platform

#include "platform/TypeRegistry.h"

#include "platform/TypeTable.h"

namespace quorvel::platform {

// The system's own registry (UTType by identifier, and by extension conforming to public.data) knows
// more types; until that lookup is written, macOS answers from the same table as Linux.
const TypeRegistry& TypeRegistry::system() {
    static const TypeTable table;
    return table;
}

} // namespace quorvel::platform

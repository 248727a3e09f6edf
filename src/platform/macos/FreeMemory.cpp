#include "platform/FreeMemory.h"

#include <malloc/malloc.h>

namespace quorvel::platform {

void returnFreeMemoryToSystem() {
    // Every zone, as much as it can give.
    malloc_zone_pressure_relief(nullptr, 0);
}

} // namespace quorvel::platform

#include "platform/FreeMemory.h"

#include <malloc.h>

namespace quorvel::platform {

void returnFreeMemoryToSystem() {
    // Every arena, not only the main one: each network thread allocates from its own.
    malloc_trim(0);
}

} // namespace quorvel::platform

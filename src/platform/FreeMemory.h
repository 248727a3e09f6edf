#pragma once

namespace quorvel::platform {

// Gives the memory the allocator holds free back to the system. The allocator keeps what a burst of work
// freed for later use, so that after a flood of connections the agent would go on holding what the flood
// cost; this hands it back at once.
void returnFreeMemoryToSystem();

} // namespace quorvel::platform

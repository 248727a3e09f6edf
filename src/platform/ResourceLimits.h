#pragma once

#include "base/Result.h"

#include <cstdint>
#include <optional>

namespace quorvel::platform {

// Raises the soft limit of open descriptors to the hard limit; gives the limit now in force. Every paired
// client and every event stream holds a descriptor, and the default soft limit is often 256 or 1,024.
Result<uint64_t> raiseDescriptorLimit();

// The processor time this process has used, user and system, in milliseconds.
int64_t processorMilliseconds();

// The soft limit of open descriptors now in force; absent when it cannot be read or is unlimited.
std::optional<uint64_t> descriptorLimit();

} // namespace quorvel::platform

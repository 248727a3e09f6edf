#include "platform/SystemLog.h"

#include "base/Log.h"

namespace quorvel::platform {

// Linux has no log of its own to write to: the journal collects standard error.
void systemLog(std::string_view line) {
    Log::writeToStandardError(line);
}

} // namespace quorvel::platform

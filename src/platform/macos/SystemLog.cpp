/*
 * Writes each line to both the unified log and standard error.
 */
#include "platform/SystemLog.h"

#include "base/Log.h"

#include <os/log.h>
#include <string>

namespace quorvel::platform {

void systemLog(std::string_view line) {
    // The format needs a terminated string, which a view does not promise.
    std::string text(line);
    os_log(OS_LOG_DEFAULT, "%{public}s", text.c_str());
    Log::writeToStandardError(line);
}

} // namespace quorvel::platform

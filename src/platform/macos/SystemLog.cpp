#include "platform/SystemLog.h"

#include <cstdio>
#include <mutex>
#include <os/log.h>
#include <string>

namespace quorvel::platform {

void systemLog(std::string_view line) {
    static std::mutex lock;
    std::string text(line);
    std::lock_guard guard(lock);
    os_log(OS_LOG_DEFAULT, "%{public}s", text.c_str());
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace quorvel::platform

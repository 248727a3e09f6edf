#include "platform/SystemLog.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace quorvel::platform {

void systemLog(std::string_view line) {
    static std::mutex lock;
    std::string text(line);
    text.push_back('\n');
    std::lock_guard guard(lock);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace quorvel::platform

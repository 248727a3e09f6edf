#include "platform/SystemInfo.h"

#include <cstring>
#include <mach-o/dyld.h>

// A file of its own: the image decoder needs the path and none of SystemInfo's frameworks.
namespace quorvel::platform {

std::optional<std::string> executablePath() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0)
        return std::nullopt;
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

} // namespace quorvel::platform

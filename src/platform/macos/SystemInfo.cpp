#include "platform/SystemInfo.h"

#include <SystemConfiguration/SystemConfiguration.h>
#include <cstdlib>
#include <cstring>
#include <mach-o/dyld.h>
#include <unistd.h>

namespace quorvel::platform {

std::optional<std::string> computerName() {
    CFStringRef name = SCDynamicStoreCopyComputerName(nullptr, nullptr);
    if (!name)
        return std::nullopt;
    char buffer[1024] = {};
    bool ok = CFStringGetCString(name, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(name);
    if (!ok || !buffer[0])
        return std::nullopt;
    return std::string(buffer);
}

std::optional<std::string> companionExecutable(const std::string& name) {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0)
        return std::nullopt;
    buffer.resize(std::strlen(buffer.c_str()));
    size_t slash = buffer.rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    std::string candidate = buffer.substr(0, slash + 1) + name;
    if (access(candidate.c_str(), X_OK) != 0)
        return std::nullopt;
    return candidate;
}

std::string defaultSupportDirectory() {
    return homeDirectory() + "/Library/Application Support/Quorvel";
}

} // namespace quorvel::platform

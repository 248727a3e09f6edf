#include "platform/SystemInfo.h"

#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>
#include <cstdlib>
#include <unistd.h>

namespace quorvel::platform {

std::optional<std::string> computerName() {
    CFStringRef name = SCDynamicStoreCopyComputerName(nullptr, nullptr);
    if (!name)
        return std::nullopt;
    char buffer[1024] = {};
    bool ok = CFStringGetCString(name, buffer, sizeof buffer, kCFStringEncodingUTF8);
    // The Copy function hands over ownership, so the name is released before either return below.
    CFRelease(name);
    if (!ok || !buffer[0])
        return std::nullopt;
    return std::string(buffer);
}

std::optional<std::string> localeRegion() {
    CFLocaleRef locale = CFLocaleCopyCurrent();
    if (!locale)
        return std::nullopt;
    std::optional<std::string> region;
    // Owned by the locale: not released here.
    if (auto code = static_cast<CFStringRef>(CFLocaleGetValue(locale, kCFLocaleCountryCode))) {
        char buffer[16] = {};
        if (CFStringGetCString(code, buffer, sizeof buffer, kCFStringEncodingUTF8) && buffer[0])
            region = std::string(buffer);
    }
    CFRelease(locale);
    return region;
}

std::string defaultSupportDirectory() {
    return homeDirectory() + "/Library/Application Support/Quorvel";
}

} // namespace quorvel::platform

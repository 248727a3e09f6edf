/*
 * Answers questions about the installation and the user, with a fallback value or an empty result
 * where the system gives no answer.
 */
#include "platform/SystemInfo.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace quorvel::platform {

std::optional<std::string> companionExecutable(const std::string& name) {
    auto executable = executablePath();
    if (!executable)
        return std::nullopt;
    size_t slash = executable->rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    // The slash is kept: "/opt/a/tool" and "helper" give "/opt/a/helper".
    std::string candidate = executable->substr(0, slash + 1) + name;
    if (access(candidate.c_str(), X_OK) != 0)
        return std::nullopt;
    return candidate;
}

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string hostName() {
    // The zeroed last byte is withheld from gethostname, so a truncated name still ends there.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0])
        return name;
    return "localhost";
}

} // namespace quorvel::platform

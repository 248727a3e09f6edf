#include "platform/SystemInfo.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace quorvel::platform {

namespace {
std::optional<std::string> prettyHostName() {
    std::ifstream in("/etc/machine-info");
    std::string line;
    const std::string key = "PRETTY_HOSTNAME=";
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only there, which makes this a prefix
        // test.
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = line.substr(key.size());
        // A quoted "Den" has 5 characters and keeps the middle 3; the size check stops a lone
        // quote from serving as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty())
            return value;
    }
    return std::nullopt;
}
} // namespace

std::optional<std::string> computerName() {
    if (auto pretty = prettyHostName())
        return pretty;
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0])
        return std::string(name);
    return std::nullopt;
}

std::optional<std::string> localeRegion() {
    // The first of these that is set decides, as it does for the C library's own LC_TELEPHONE.
    for (const char* variable : {"LC_ALL", "LC_TELEPHONE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value)
            continue;
        // language[_REGION][.codeset][@modifier]: "sv_SE.UTF-8", "C.UTF-8".
        std::string name(value);
        name = name.substr(0, name.find_first_of(".@"));
        size_t underscore = name.find('_');
        if (underscore == std::string::npos)
            return std::nullopt;
        std::string region = name.substr(underscore + 1);
        if (region.size() != 2 || !std::isalpha(static_cast<unsigned char>(region[0])) ||
            !std::isalpha(static_cast<unsigned char>(region[1])))
            return std::nullopt;
        for (char& c : region)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return region;
    }
    return std::nullopt;
}

std::optional<std::string> executablePath() {
    char buffer[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::nullopt;
    return std::string(buffer, static_cast<size_t>(length));
}

std::string defaultSupportDirectory() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return std::string(data) + "/Quorvel";
    return homeDirectory() + "/.local/share/Quorvel";
}

} // namespace quorvel::platform

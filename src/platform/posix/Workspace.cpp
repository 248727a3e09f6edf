#include "platform/Workspace.h"

#include "platform/Files.h"
#include "platform/Process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::platform {

namespace {
#ifdef __APPLE__
constexpr std::string_view opener = "open";
#else
constexpr std::string_view opener = "xdg-open";
#endif

std::optional<std::string> findOnPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
        if (isExecutableFile(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool runOpener(const std::vector<std::string>& arguments) {
    auto executable = findOnPath(opener);
    if (!executable)
        return false;
    // The opener hands the link on and returns; the limit only guards against one that hangs.
    ProcessOptions options;
    options.timeout = std::chrono::seconds(10);
    auto run = runProcess(*executable, arguments, options);
    return run && run->succeeded();
}
} // namespace

bool Workspace::openLink(const std::string& link) {
    // Neither opener understands "--"; a link that starts with "-" would be read as an option.
    if (link.empty() || link.front() == '-')
        return false;
    return runOpener({link});
}

bool Workspace::revealFile(const std::string& path) {
    // An absolute path can never be read as an option.
    if (path.empty() || path.front() != '/')
        return false;
#ifdef __APPLE__
    return runOpener({"-R", path});
#else
    // xdg-open has no way to select a file: it opens the folder that holds it.
    return runOpener({std::filesystem::path(path).parent_path().string()});
#endif
}

} // namespace quorvel::platform

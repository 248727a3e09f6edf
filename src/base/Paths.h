#pragma once

#include <string>
#include <string_view>

namespace quorvel::Paths {

// "~" or "~/…" with the "~" made `home`; any other path unchanged.
inline std::string expandTilde(std::string_view path, std::string_view home) {
    if (path == "~" || path.starts_with("~/"))
        return std::string(home) + std::string(path.substr(1));
    return std::string(path);
}

} // namespace quorvel::Paths

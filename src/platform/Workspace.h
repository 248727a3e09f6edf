#pragma once

#include <string>

namespace quorvel::platform {

// The desktop's "open this" service: a link goes to whatever the system has registered for its scheme.
namespace Workspace {

// Hands the link to the system's opener (open on macOS, xdg-open elsewhere), without a shell; false when
// the opener is missing or reports a failure.
bool openLink(const std::string& link);

// Shows the file in the file manager (selected in its folder with Finder, the folder itself elsewhere);
// false when the path is not absolute or the opener is missing or fails.
bool revealFile(const std::string& path);

} // namespace Workspace

} // namespace quorvel::platform

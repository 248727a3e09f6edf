#pragma once

#include <string>

namespace quorvel::platform {

// The desktop's "open this" service: a link goes to whatever the system has registered for its scheme.
namespace Workspace {

// Hands the link to the system's opener (open on macOS, xdg-open elsewhere), without a shell; false when
// the opener is missing or reports a failure.
bool openLink(const std::string& link);

} // namespace Workspace

} // namespace quorvel::platform

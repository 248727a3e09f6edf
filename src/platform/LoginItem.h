#pragma once

#include "base/Result.h"

#include <string>

namespace quorvel::platform {

// Whether the agent starts when the user logs in: the system's login item on macOS, the XDG autostart
// entry $XDG_CONFIG_HOME/autostart/quorvel.desktop (~/.config by default) elsewhere.
namespace LoginItem {

// Registers `executable` to start at login, or removes the registration. Removing one that is not there
// is success.
Result<void> set(bool enabled, const std::string& executable);

// Where the autostart entry lives on systems that use one; empty where the system keeps the login item.
std::string entryPath();

} // namespace LoginItem

} // namespace quorvel::platform

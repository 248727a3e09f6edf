#pragma once

#include <optional>
#include <string>

namespace quorvel::platform {

// The computer's display name: the localized name on macOS, the pretty host name (else the host name) on
// Linux.
std::optional<std::string> computerName();

// The two-letter region of the user's locale, such as "SE": the region set in System Settings on macOS,
// the locale of telephone numbers (LC_ALL, LC_TELEPHONE, then LANG) on Linux; absent when it names none.
std::optional<std::string> localeRegion();

// The full path of the running program; absent when the system cannot tell.
std::optional<std::string> executablePath();
// The process's host name, for when the computer has no display name.
std::string hostName();

// The executable of a companion tool installed beside the running program; absent when there is none.
std::optional<std::string> companionExecutable(const std::string& name);

// The user's home directory.
std::string homeDirectory();

// Where the agent keeps its files unless QUORVEL_SUPPORT_DIR says otherwise.
std::string defaultSupportDirectory();

} // namespace quorvel::platform

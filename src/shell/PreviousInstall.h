#pragma once

#include "base/Result.h"
#include "shell/Seams.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell {

// An older copy of the application left on disk after the rename, and its removal.
namespace PreviousInstall {

inline const std::vector<std::string> previousBundleNames = {"Pellamy.app", "Quorvel.app"};
inline const std::vector<std::string> previousBundleIdentifiers = {"com.brundell.pellamy",
                                                                   "com.brundell.quorvel"};

// "/Applications", then the user's own Applications folder.
std::vector<std::string> applicationRoots();
// Each root joined with each bundle name, in order.
std::vector<std::string> searchPaths(const std::vector<std::string>& roots = applicationRoots());
// The bundle the running program belongs to: the folder ending in ".app" above the executable, else
// the executable's own folder.
std::string runningBundlePath();
// The first candidate that exists, is not the running bundle (links resolved) and whose Info.plist names
// one of the identifiers; as listed, not resolved.
std::optional<std::string> locate(const std::vector<std::string>& candidates = searchPaths(),
                                  const std::string& runningBundle = runningBundlePath());
// The bundle identifier of Contents/Info.plist; absent when it is missing or unreadable.
std::optional<std::string> bundleIdentifier(const std::string& bundlePath);
// Asks copies running from that location to quit, then moves it to the Trash.
Result<void> moveToTrash(const std::string& location, Desktop& desktop);
// The path made absolute and clean, with symbolic links resolved where they exist.
std::string resolved(const std::string& path);

} // namespace PreviousInstall

} // namespace quorvel::shell

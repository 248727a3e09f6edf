#pragma once

#include "base/Result.h"

#include <optional>
#include <string>

namespace quorvel::DemoHomeTool {

// The demo's sample home in the support directory: the demo-home tool installed beside the agent finds
// it there, or builds it the first time, and prints its path. Unavailable when the tool is missing, fails
// or prints no path.
Result<std::string> locateOrBuild(const std::string& supportDirectory);

// The Messages simulator an executable sends through: the one named on the command line, else the one
// QUORVEL_MESSAGES_SIM names, else with `demo` the one beside the executable. Absent for this system's
// Messages.
std::optional<std::string> messagesSimulator(bool demo, const std::optional<std::string>& named);

// The home an executable serves: the user's, or with `demo` the demo home, found or built; logged either
// way.
Result<std::string> servedHome(bool demo, const std::string& supportDirectory);

} // namespace quorvel::DemoHomeTool

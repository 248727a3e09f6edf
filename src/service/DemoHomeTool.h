#pragma once

#include <optional>
#include <string>

namespace quorvel::DemoHomeTool {

// The demo's sample home in the support directory: the demo-home tool installed beside the agent finds
// it there, or builds it the first time, and prints its path. Absent, with the reason in `error`, when
// the tool is missing or fails.
std::optional<std::string> locateOrBuild(const std::string& supportDirectory, std::string& error);

// The home an executable serves: the user's, or with `demo` the demo home, found or built, whose sends go
// to the Messages simulator beside the executable unless `simulator` names another. Chooses the simulator
// for the process either way. Absent, logged, when the demo home cannot be had.
std::optional<std::string> servedHome(bool demo, std::optional<std::string> simulator,
                                      const std::string& supportDirectory);

} // namespace quorvel::DemoHomeTool

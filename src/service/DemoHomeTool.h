#pragma once

#include <optional>
#include <string>

namespace quorvel::DemoHomeTool {

// The demo's sample home in the support directory: the demo-home tool installed beside the agent finds
// it there, or builds it the first time, and prints its path. Absent, with the reason in `error`, when
// the tool is missing or fails.
std::optional<std::string> locateOrBuild(const std::string& supportDirectory, std::string& error);

} // namespace quorvel::DemoHomeTool

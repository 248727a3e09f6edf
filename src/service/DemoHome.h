#pragma once

#include <optional>
#include <string>

namespace quorvel::DemoHome {

// The demo's sample home in the support directory, built the first time by the demo-home tool that is
// installed beside the agent. Absent, with the reason in `error`, when it cannot be had.
std::optional<std::string> ensure(const std::string& supportDirectory, std::string& error);

} // namespace quorvel::DemoHome

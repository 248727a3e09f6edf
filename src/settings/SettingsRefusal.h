#pragma once

#include "settings/Config.h"

#include <string>

namespace quorvel::SettingsRefusal {

// What the user is told when config.json exists but cannot be used; the agent then exits with status 1.
inline constexpr const char* message = "Quorvel cannot read its settings";
std::string informativeText(const Config::LoadFailure& failure);
// Logs the failure and writes the message and informative text to standard error.
void report(const Config::LoadFailure& failure);

} // namespace quorvel::SettingsRefusal

#pragma once

#include "settings/Config.h"

#include <functional>
#include <memory>

namespace quorvel {

// What each program that serves the API does first: it lets itself hold as many connections as the system
// allows, brings an earlier install's support folder over before the settings are first read, and reads
// them. Null, once the refusal has been logged and written to standard error and then handed to `refuse`
// (the desktop program's alert), when the settings cannot be used.
using RefusalAlert = std::function<void(const Config::LoadFailure&)>;
std::unique_ptr<Config> startServingProcess(const RefusalAlert& refuse = {});

} // namespace quorvel

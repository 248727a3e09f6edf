#pragma once

#include "settings/Config.h"

#include <memory>

namespace quorvel {

// What each program that serves the API does first: it lets itself hold as many connections as the system
// allows, brings an earlier install's support folder over before the settings are first read, and reads
// them. Null, once the refusal has been shown, when the settings cannot be used.
std::unique_ptr<Config> startServingProcess();

} // namespace quorvel

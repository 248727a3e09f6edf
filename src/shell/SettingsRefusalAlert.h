#pragma once

#include "settings/Config.h"
#include "shell/Seams.h"

namespace quorvel::shell {

// The critical alert shown, in front of every other application, when config.json exists but cannot be
// used; "Show in Finder" shows the file. The caller then exits with status 1: the file is never written
// or moved.
void showSettingsRefusal(const Config::LoadFailure& failure, Prompter& prompter, Desktop& desktop);

} // namespace quorvel::shell

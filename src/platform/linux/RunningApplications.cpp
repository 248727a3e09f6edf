#include "platform/RunningApplications.h"

namespace quorvel::platform::RunningApplications {

// Linux has no application bundles, so no process carries a bundle identifier.
std::vector<Application> withBundleIdentifier(const std::string&) {
    return {};
}

bool requestQuit(int) {
    return false;
}

// Raising the window raises the program.
void bringCurrentToFront() {}

void showCurrentInDock() {}

} // namespace quorvel::platform::RunningApplications

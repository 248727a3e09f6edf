#pragma once

#include <string>
#include <vector>

namespace quorvel::platform {

// The applications running now that the system knows by a bundle identifier, and asking one to quit.
namespace RunningApplications {

struct Application {
    int processId = 0;
    // Where the application's bundle is; empty when the system does not say.
    std::string bundlePath;
};

// The running applications with the bundle identifier; none on systems without bundles.
std::vector<Application> withBundleIdentifier(const std::string& bundleIdentifier);

// Asks the application to quit the way the user would (it may save, or refuse), never a forced kill.
// False when no such application runs or the request could not be delivered.
bool requestQuit(int processId);

// Brings this program in front of the other applications' windows, as a window opened from the menu bar
// needs; where the window manager raises a program with its window, nothing.
void bringCurrentToFront();

// Gives this program a Dock icon and a place among the applications for the rest of its life, as an alert
// shown before anything else of the program exists needs; nothing where programs have no such standing.
void showCurrentInDock();

} // namespace RunningApplications

} // namespace quorvel::platform

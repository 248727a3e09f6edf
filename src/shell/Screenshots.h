#pragma once

#include "base/Result.h"

#include <string>
#include <vector>

namespace quorvel::shell {

class AppDelegate;

// Pictures of the program as a user sees it, for the documentation: each pane of the Settings window, the
// window that pairs a browser, the About window and the open tray menu, drawn by the real widgets of a
// launched delegate.
namespace Screenshots {

// Writes settings-<pane>.png for each pane ("settings-connect-from-windows.png", …), pair-browser.png,
// about.png and menu.png into `directory` (made when missing) and returns their paths. Waits, at most a few
// seconds, for the service to run and the certificate to be read first, so that the pictures show a working
// agent.
Result<std::vector<std::string>> take(AppDelegate& delegate, const std::string& directory);

} // namespace Screenshots

} // namespace quorvel::shell

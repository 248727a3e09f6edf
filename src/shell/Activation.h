#pragma once

namespace quorvel::shell {

// Brings the whole program in front of the other applications' windows, as a window of its own opened
// from the menu bar needs: the program has no Dock icon, so the system does not do it when the window
// opens. Elsewhere raising the window is enough.
#ifdef __APPLE__
void activateApplication();
#else
inline void activateApplication() {}
#endif

} // namespace quorvel::shell

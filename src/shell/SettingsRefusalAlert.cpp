#include "shell/SettingsRefusalAlert.h"

#include "settings/SettingsRefusal.h"

namespace quorvel::shell {

void showSettingsRefusal(const Config::LoadFailure& failure, Prompter& prompter, Desktop& desktop) {
    // Started from Finder the program has no menu bar item yet: without a Dock icon and the front, the
    // alert would open behind the other windows and the program would seem not to start.
    desktop.comeForward();
    const int answer = prompter.show({Alert::Style::critical,
                                      SettingsRefusal::message,
                                      SettingsRefusal::informativeText(failure),
                                      {"Show in Finder", "Quit"}});
    if (answer == 0)
        desktop.revealFile(failure.path);
}

} // namespace quorvel::shell

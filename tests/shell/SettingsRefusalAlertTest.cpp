#include "shell/SettingsRefusalAlert.h"

#include "ShellFixture.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Notes in the desktop's record when the alert is shown, so that the order of the two is seen.
struct OrderedPrompter : ScriptedPrompter {
    explicit OrderedPrompter(RecordingDesktop& desktop) : desktop(desktop) {}
    int show(const shell::Alert& alert) override {
        desktop.calls.push_back("alert");
        return ScriptedPrompter::show(alert);
    }
    RecordingDesktop& desktop;
};

// Started from Finder, a config.json that cannot be read must be seen: a critical alert in front of every
// other window, its file shown in Finder only when asked.
TEST(SettingsRefusalAlert, ComesForwardAsksAndShowsTheFileOnlyWhenAsked) {
    const Config::LoadFailure failure{"/Users/jane/Library/Application Support/Quorvel/config.json",
                                      "the file is not valid JSON"};
    struct Case {
        int answer;
        std::vector<std::string> calls;
    } cases[] = {
        {0, {"come forward", "alert", "reveal " + failure.path}},
        {1, {"come forward", "alert"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        RecordingDesktop desktop;
        OrderedPrompter prompter(desktop);
        prompter.answers = {c.answer};
        shell::showSettingsRefusal(failure, prompter, desktop);

        ASSERT_EQ(prompter.shown.size(), 1u);
        const shell::Alert& alert = prompter.shown.front();
        EXPECT_EQ(alert.style, shell::Alert::Style::critical);
        EXPECT_EQ(alert.message, "Quorvel cannot read its settings");
        EXPECT_EQ(
            alert.informative.rfind(failure.path + "\n\n" + failure.reason +
                                        "\n\nThe file has been left exactly as it is. It holds the access "
                                        "token your PCs are paired with",
                                    0),
            0u)
            << alert.informative;
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Show in Finder", "Quit"}));
        EXPECT_EQ(desktop.calls, c.calls);
        EXPECT_TRUE(desktop.links.empty());
    }
}

} // namespace

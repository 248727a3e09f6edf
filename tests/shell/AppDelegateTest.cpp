/*
 * Checks the status menu's rows as plain data, then drives the app delegate through copying,
 * startup prompts and the sponsor action. The menu part needs no fixture, because menuRows turns a
 * MenuState straight into rows. The delegate tests act over ShellFixture and read the outcome from
 * the clipboard, the recorded desktop, the scripted prompter and the saved settings. The callable
 * given to each delegate decides whether an older installed copy is found.
 */
#include "shell/AppDelegate.h"

#include "ShellFixture.h"
#include "TempDirectory.h"
#include "base/Log.h"
#include "platform/Files.h"

#include <QClipboard>
#include <QGuiApplication>
#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using shell::MenuRow;
using namespace std::chrono_literals;

namespace {

// Flattens the rows to strings so that one comparison covers their order, the separators and which
// rows are disabled.
std::vector<std::string> titles(const std::vector<MenuRow>& rows) {
    std::vector<std::string> list;
    for (const auto& row : rows)
        list.push_back(row.separator ? "---" : row.title + (row.enabled() ? "" : " (disabled)"));
    return list;
}

} // namespace

TEST(StatusMenu, RowsFollowTheServiceAndTheSponsorship) {
    using Indicator = MenuRow::Indicator;
    shell::MenuState state{"Listening on port 8765", true, "127.0.0.1", 8765, 2, {}};
    state.sponsor.suggestedMonthly = 5;
    EXPECT_EQ(
        titles(shell::menuRows(state)),
        (std::vector<std::string>{"Listening on port 8765 (disabled)", "https://127.0.0.1:8765",
                                  "2 client(s) connected (disabled)", "---", "Open Web Client",
                                  "Pair a Browser…", "Copy Pairing String", "Settings…", "About Quorvel…",
                                  "---", "Sponsor Quorvel — $5 a month…", "About Sponsoring…",
                                  "Get the Windows Client…", "---", "Stop Agent", "Quit Quorvel"}));
    EXPECT_EQ(shell::menuRows(state).front().indicator, Indicator::running);
    // Assigning a whole new state also drops the suggested amount set above. With nothing running,
    // the address, the client count, Open Web Client and Pair a Browser… leave the menu.
    state = {"Stopped", false, "127.0.0.1", 8765, 0, {}};
    state.sponsor.isSponsor = true;
    EXPECT_EQ(titles(shell::menuRows(state)),
              (std::vector<std::string>{"Stopped (disabled)", "---", "Copy Pairing String", "Settings…",
                                        "About Quorvel…", "---", "Thanks for sponsoring Quorvel (disabled)",
                                        "Get the Windows Client…", "---", "Start Agent", "Quit Quorvel"}));
    auto rows = shell::menuRows(state);
    EXPECT_EQ(rows[0].indicator, Indicator::stopped);
    // Ctrl+C stays the copy of whatever has the focus.
    EXPECT_EQ(rows[2].key, 0);
    EXPECT_EQ(rows[3].key, ',');
    EXPECT_EQ(rows.back().key, 'q');
    // Starts at 1 because the first row alone carries the state's indicator.
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].indicator, Indicator::none) << rows[i].title;
    state = {"Error: the port is taken", false, "127.0.0.1", 8765, 0, {}};
    // The running flag is false here just as in the stopped state, so the failed flag is what sets
    // the two apart.
    state.failed = true;
    EXPECT_EQ(shell::menuRows(state).front().indicator, Indicator::failed);
}

// The copies come at 0 ms and 500 ms. The mark is still there at 1600 ms, 1100 ms after the second
// copy, and gone at 1700 ms, so the second copy has to restart the wait.
TEST(AppDelegate, CopyingShowsTheCheckMarkUntilAPauseAfterTheLastCopy) {
    ShellFixture shell;
    shell::AppDelegate delegate(shell.deps(), shell.components->sponsor, [] { return std::nullopt; });
    delegate.copyAddress();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "127.0.0.1:" + std::to_string(shell.fx.config().settings().port));
    EXPECT_EQ(delegate.iconName(), "checkmark.circle.fill");
    shell.timers.advance(500ms);
    delegate.copyPairing();
    shell.timers.advance(1100ms);
    EXPECT_EQ(delegate.iconName(), "checkmark.circle.fill");
    shell.timers.advance(100ms);
    EXPECT_EQ(delegate.iconName(), "bubble.left.and.bubble.right");
    EXPECT_EQ(delegate.model().copyCount(), 1) << "only the pairing string counts";
}

#ifndef __APPLE__ // macOS would move the folder into the user's own Trash
TEST(AppDelegate, ALoginItemThatCannotBeRestoredAfterTheOldCopyGoesIsLogged) {
    ShellFixture shell;
    TempDirectory dir;
    // The freedesktop trash lives under this folder, so the old copy ends up in the temporary
    // directory and not in the user's own trash.
    setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    const std::string old = dir.file("Pellamy.app");
    ASSERT_TRUE(platform::createDirectories(old + "/Contents", 0755));
    // With launch at login on, the delegate registers the login item again once the old copy is
    // gone; that is the call made to fail below.
    ASSERT_TRUE(shell.fx.config().mutate([](Config::Settings& s) { s.launchAtLogin = true; }));
    shell.desktop.loginItemError = "The login item could not be written.";
    static std::vector<std::string> logged;
    Log::setSink([](std::string_view line) { logged.emplace_back(line); });
    shell::AppDelegate delegate(shell.deps(), shell.components->sponsor, [&] { return old; });
    // Answer 1 is spent on the Full Disk Access prompt if it comes. The script is then empty, so
    // the old copy's prompt gets button 0, which removes the copy.
    if (shell.components->permissions.fullDiskAccess() != Permissions::State::granted)
        shell.prompter.answers = {1};
    delegate.runStartupPrompts();
    // The sink and the variable belong to the whole process, so both are cleared before the
    // checks.
    Log::setSink(nullptr);
    unsetenv("XDG_DATA_HOME");
    EXPECT_FALSE(platform::fileExists(old));
    EXPECT_EQ(shell.desktop.loginItemCalls, std::vector<bool>{true});
    const std::string expected =
        "[Quorvel] could not register the login item again: The login item could not be written.";
    bool said = false;
    for (const auto& line : logged)
        said = said || line == expected;
    EXPECT_TRUE(said);
}
#endif

TEST(AppDelegate, StartupPromptsComeInOrderAndKeepingTheOldCopyIsRemembered) {
    ShellFixture shell;
    int searches = 0;
    // Counts how often the delegate looks for an old copy.
    shell::AppDelegate delegate(shell.deps(), shell.components->sponsor, [&]() -> std::optional<std::string> {
        ++searches;
        return "/Applications/Pellamy.app";
    });
    // Button 1 keeps the old copy. When Full Disk Access is already granted the second answer
    // stays unused, and the result is the same.
    shell.prompter.answers = {1, 1};
    delegate.runStartupPrompts();
    // Whether this account can read the database decides the first prompt (root always can).
    std::vector<std::string> expected = {"An older copy of this app is still installed"};
    if (shell.components->permissions.fullDiskAccess() != Permissions::State::granted)
        expected.insert(expected.begin(), "Quorvel needs Full Disk Access");
    EXPECT_EQ(shell.prompter.messages(), expected);
    EXPECT_NE(shell.prompter.shown.back().informative.find("\n\n/Applications/Pellamy.app\n\n"),
              std::string::npos);
    EXPECT_TRUE(shell.fx.config().settings().keptPreviousInstall);
    // The saved keptPreviousInstall stops the second run before it searches, so the count stays at
    // one.
    delegate.runStartupPrompts();
    EXPECT_EQ(searches, 1);
    EXPECT_TRUE(shell.desktop.links.empty());
}

TEST(AppDelegate, SponsoringOpensThePageEvenWhenTheAnswerCannotBeKept) {
    ShellFixture shell;
    shell::AppDelegate delegate(shell.deps(), shell.components->sponsor, [] { return std::nullopt; });
    // A folder in config.json's place: no write can put the answer there.
    const std::string file = shell.fx.config().filePath();
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    delegate.perform(MenuRow::Action::openSponsor);
    EXPECT_EQ(shell.desktop.links.size(), 1u);
    // The settings in memory must not show an answer that never reached the disk.
    EXPECT_FALSE(shell.fx.config().settings().sponsorDecision) << "asked again at its next time";
}

/*
 * Checks that a login item can be made, replaced and removed, and on systems other than macOS also
 * where its desktop entry lives and what it contains. Every test points XDG_CONFIG_HOME, HOME or
 * both at a temporary folder through ScopedVariable, so that the user's own autostart folder is
 * not touched. The last test goes furthest and has the desktop's launcher start a program from the
 * written entry.
 */
#include "platform/LoginItem.h"

#include "TempDirectory.h"
#include "platform/Process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace quorvel;
using quorvel::test::TempDirectory;

namespace {

// Sets or unsets an environment variable for the scope.
class ScopedVariable {
public:
    // The old value is copied before the change, because setenv may invalidate what getenv
    // returned. A variable that was not set leaves m_old empty.
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        // A null value unsets the variable, which is a different case from setting it to an empty
        // string.
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // A variable that did not exist before is removed again, not left behind empty.
    ~ScopedVariable() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }

private:
    // Only the pointer is kept, so the name must outlive the object. The tests pass string
    // literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

// Counts what lies directly in the folder, without descending into subfolders. The folder must
// exist, or the iterator throws.
size_t entries(const std::string& directory) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(directory), {}));
}

} // namespace

// On every system: taking away a login item that was never made succeeds and makes nothing (on macOS the
// test program is no app bundle, so the system knows no login item for it).
TEST(LoginItem, RemovingOneThatWasNeverMadeSucceeds) {
    TempDirectory home;
    ScopedVariable configHome("XDG_CONFIG_HOME", home.path().c_str());
    Result<void> removed = platform::LoginItem::set(false, "/usr/bin/quorvel");
    EXPECT_TRUE(removed) << removed.error().description();
    // The configuration folder is this empty home, so even an autostart folder made on the way
    // would be counted.
    EXPECT_EQ(entries(home.path()), 0u);
}

#ifndef __APPLE__

TEST(LoginItem, TheEntryLivesUnderAnAbsoluteConfigHomeOrElseTheHome) {
    TempDirectory home;
    ScopedVariable homeVariable("HOME", home.path().c_str());
    struct Case {
        const char* configHome;
        std::string entry;
    };
    const std::string configured = home.file("configured");
    // An absolute XDG_CONFIG_HOME is used as it is. Unset, empty and relative values all fall back
    // to .config in the home.
    for (const auto& c : {Case{configured.c_str(), configured + "/autostart/quorvel.desktop"},
                          Case{nullptr, home.file(".config/autostart/quorvel.desktop")},
                          Case{"", home.file(".config/autostart/quorvel.desktop")},
                          Case{"relative/config", home.file(".config/autostart/quorvel.desktop")}}) {
        // Lives for one round of the loop, so each row starts from the original variable.
        ScopedVariable configHome("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(platform::LoginItem::entryPath(), c.entry) << (c.configHome ? c.configHome : "(unset)");
    }
}

TEST(LoginItem, EntryIsWrittenReplacedAndRemovedWholeWithNothingLeftBeside) {
    TempDirectory home;
    ScopedVariable homeVariable("HOME", home.path().c_str());
    // The variable is unset so that a value from the tester's session cannot lead the entry away
    // from the temporary home.
    ScopedVariable configHome("XDG_CONFIG_HOME", nullptr);
    const std::string entry = home.file(".config/autostart/quorvel.desktop");
    const std::string autostart = home.file(".config/autostart");

    ASSERT_TRUE(platform::LoginItem::set(true, "/opt/quorvel/old"));
    // The second call must replace the first entry as a whole; the comparison below would show any
    // trace of the old program path.
    ASSERT_TRUE(platform::LoginItem::set(true, "/usr/bin/quorvel"));
    EXPECT_EQ(test::readWholeFile(entry), "[Desktop Entry]\n"
                                          "Type=Application\n"
                                          "Name=Quorvel\n"
                                          "Comment=Makes the Messages history reachable from your PCs\n"
                                          "Exec=\"/usr/bin/quorvel\"\n"
                                          "Terminal=false\n"
                                          "X-GNOME-Autostart-enabled=true\n");
    struct stat st {};
    ASSERT_EQ(stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The count covers the entry alone. After removal it drops to 0, while the autostart folder
    // itself stays.
    EXPECT_EQ(entries(autostart), 1u) << "no temporary file is left beside the entry";

    ASSERT_TRUE(platform::LoginItem::set(false, "/usr/bin/quorvel"));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(platform::LoginItem::set(false, "/usr/bin/quorvel")) << "removing what is not there";
    EXPECT_EQ(entries(autostart), 0u);
}

TEST(LoginItem, AnAutostartFolderThatIsAFileIsReportedAndLeftAlone) {
    TempDirectory home;
    ScopedVariable configHome("XDG_CONFIG_HOME", home.path().c_str());
    // A plain file takes the place where the autostart folder would have to be made, so the entry
    // cannot be written.
    test::writeWholeFile(home.file("autostart"), "not a folder");
    Result<void> written = platform::LoginItem::set(true, "/usr/bin/quorvel");
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().description().empty());
    EXPECT_EQ(test::readWholeFile(home.file("autostart")), "not a folder");
}

// The desktop's own launcher reads the entry back: a path with the characters an Exec key must quote still
// starts the program.
TEST(LoginItem, TheDesktopLauncherStartsTheProgramAtAnAwkwardPath) {
    if (!std::filesystem::exists("/usr/bin/gio"))
        GTEST_SKIP() << "no gio to launch desktop entries with";
    TempDirectory home;
    ScopedVariable configHome("XDG_CONFIG_HOME", home.file("config").c_str());
    // Once the C++ escapes are undone, the name holds spaces, a dollar sign, a backslash, double
    // quotes and backticks.
    const std::string folder = home.file("my $apps \\ \"quoted\" `tick`");
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/quorvel";
    // The marker lies outside the awkward folder, so the script can name it in plain single quotes
    // and only the entry has to cope with the difficult path.
    const std::string marker = home.file("started");
    test::writeWholeFile(program, "#!/bin/sh\necho started > '" + marker + "'\n");
    // The launcher can start the script only if it is executable.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    ASSERT_TRUE(platform::LoginItem::set(true, program));
    auto launched = platform::runProcess("/usr/bin/gio", {"launch", platform::LoginItem::entryPath()},
                                         {{}, {}, std::chrono::seconds(10)});
    ASSERT_TRUE(launched);
    ASSERT_TRUE(launched->succeeded()) << launched->standardError;
    // gio starts the program and returns without waiting for it.
    for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above allows 200 waits of 10 milliseconds, about two seconds. If the program has
    // not started by then, the marker is missing and the comparison fails.
    EXPECT_EQ(test::readWholeFile(marker), "started\n");
}

#endif

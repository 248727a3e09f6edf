/*
 * Builds small application folders on disk and checks which of them is taken for an older copy and
 * how it is moved to the Trash. searchPaths() turns roots and known names into an ordered list,
 * and locate() goes by that order, leaving out the running copy and folders whose identifier does
 * not match. moveToTrash() takes one such path and a desktop that lists the running applications,
 * so that a copy running from there can be told to quit.
 */
#include "shell/PreviousInstall.h"

#include "ShellFixture.h"

#include <QDir>
#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
namespace PreviousInstall = quorvel::shell::PreviousInstall;
namespace fs = std::filesystem;

namespace {

std::string infoPlist(const std::string& identifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string></dict></plist>\n";
}

// An application folder with the given Info.plist bytes (none when absent).
std::string bundle(const std::string& path, const std::optional<std::string>& plist) {
    // Makes the folders even when no Info.plist is wanted, so that such a bundle still exists. An
    // Info.plist from an earlier call at the same path would stay.
    fs::create_directories(path + "/Contents/MacOS");
    if (plist)
        writeWholeFile(path + "/Contents/Info.plist", *plist);
    return path;
}

// Member order matters: the paths are built from dir, and the candidates from the paths. The
// candidates are plain strings, so one list serves while bundles come and go.
struct Folders {
    TempDirectory dir;
    std::string system = dir.file("Applications");
    std::string user = dir.file("home/Applications");
    std::vector<std::string> candidates = PreviousInstall::searchPaths({system, user});
    Folders() {
        fs::create_directories(system);
        fs::create_directories(user);
    }
};

} // namespace

TEST(PreviousInstall, SearchPathsAreEachRootWithEachName) {
    // The order is root by root, with the earlier name first inside each, and locate() relies on
    // it when several copies exist.
    EXPECT_EQ(
        PreviousInstall::searchPaths({"/Applications", "/Users/a/Applications"}),
        (std::vector<std::string>{"/Applications/Pellamy.app", "/Applications/Quorvel.app",
                                  "/Users/a/Applications/Pellamy.app", "/Users/a/Applications/Quorvel.app"}));
    EXPECT_EQ(PreviousInstall::applicationRoots().front(), "/Applications");
}

TEST(PreviousInstall, TheSystemFoldersOldCopyIsFoundFirstAndTheRunningCopyNever) {
    Folders f;
    const std::string running = bundle(f.system + "/Quorvel.app", infoPlist("com.brundell.quorvel"));
    const std::string second = bundle(f.user + "/Quorvel.app", infoPlist("com.brundell.quorvel"));
    // The running copy comes earlier in the list and carries the same identifier, so it is passed
    // over because of its path alone.
    EXPECT_EQ(PreviousInstall::locate(f.candidates, running), second);
    const std::string old = bundle(f.system + "/Pellamy.app", infoPlist("com.brundell.pellamy"));
    EXPECT_EQ(PreviousInstall::locate(f.candidates, running), old);

    // Started through a link to the system folder's copy: still itself.
    fs::remove_all(old);
    fs::remove_all(second);
    // The link and the candidate are different strings for one folder. Comparing them as text
    // would report the running copy as an old one, so links have to be resolved first.
    fs::create_directory_symlink(running, f.dir.file("link.app"));
    EXPECT_EQ(PreviousInstall::locate(f.candidates, f.dir.file("link.app")), std::nullopt);
    // A link in the user folder that leads to the running copy is the running copy too.
    fs::create_directory_symlink(running, f.user + "/Quorvel.app");
    EXPECT_EQ(PreviousInstall::locate(f.candidates, running), std::nullopt);
}

TEST(PreviousInstall, FoldersWithoutAMatchingReadableIdentifierAreSkipped) {
    Folders f;
    // This folder is never created, so no candidate can be left out as the running copy and each
    // rejection has to come from the candidate itself.
    const std::string elsewhere = f.dir.file("Running.app");
    struct Case {
        const char* what;
        std::optional<std::string> plist;
    };
    // The truncated case keeps 90 characters of this, which ends at the first character of the
    // closing key tag, before any identifier.
    const std::string valid = infoPlist("com.brundell.pellamy");
    // The garbage is given with an explicit length because it holds a zero byte, where a plain C
    // string would end.
    for (const auto& c :
         {Case{"another identifier", infoPlist("com.example.quorvel")}, Case{"no Info.plist", std::nullopt},
          Case{"a truncated Info.plist", valid.substr(0, 90)},
          Case{"garbage", std::string("bplist00\xff\x00\x13garbage", 17)},
          Case{"an identifier that only differs in case", infoPlist("com.brundell.Pellamy")}}) {
        // Clears the previous round, as the case without an Info.plist would otherwise find the
        // file left by the one before.
        fs::remove_all(f.system + "/Pellamy.app");
        bundle(f.system + "/Pellamy.app", c.plist);
        EXPECT_EQ(PreviousInstall::locate(f.candidates, elsewhere), std::nullopt) << c.what;
    }
    fs::remove_all(f.system + "/Pellamy.app");
    fs::create_directory_symlink(f.dir.file("gone.app"), f.system + "/Pellamy.app");
    EXPECT_EQ(PreviousInstall::locate(f.candidates, elsewhere), std::nullopt) << "a dangling link";
}

TEST(PreviousInstall, MoveToTrashQuitsOnlyTheCopyRunningFromThere) {
#ifdef __APPLE__
    GTEST_SKIP() << "macOS moves the item into the user's own Trash, which a test must not fill";
#endif
    Folders f;
    // A data folder that does not exist yet, as on a fresh account.
    const std::string trash = f.dir.file("fresh/data");
    setenv("XDG_DATA_HOME", trash.c_str(), 1);
    const std::string old = bundle(f.user + "/Pellamy.app", infoPlist("com.brundell.pellamy"));
    // The old copy is listed as running under this link, so its path has to be resolved before it
    // can match the folder being moved.
    fs::create_directory_symlink(old, f.dir.file("via-link.app"));
    RecordingDesktop desktop;
    std::vector<std::string> quit;
    desktop.running["com.brundell.pellamy"] = {{f.dir.file("via-link.app"), [&] { quit.push_back("old"); }}};
    // An application running from another place must be left alone, so "self" must not appear in
    // the list.
    desktop.running["com.brundell.quorvel"] = {{f.dir.file("Running.app"), [&] { quit.push_back("self"); }}};
    Result<void> moved = PreviousInstall::moveToTrash(old, desktop);
    ASSERT_TRUE(moved) << moved.error().description();
    EXPECT_EQ(quit, std::vector<std::string>{"old"});
    EXPECT_FALSE(fs::exists(old));
    // The freedesktop layout keeps trashed items in Trash/files under the data folder, which had
    // to be created on the way.
    EXPECT_TRUE(fs::exists(trash + "/Trash/files/Pellamy.app/Contents/Info.plist"));

    // The folder is gone by now, so the second attempt fails, and its error has to name the path.
    Result<void> again = PreviousInstall::moveToTrash(old, desktop);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().description().find(old), std::string::npos) << again.error().description();
    unsetenv("XDG_DATA_HOME");
}

#include "platform/Workspace.h"

#include "TempDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Showing config.json must never open the file itself (an editor, or whatever the system has for .json): on
// macOS Finder is asked to select it, elsewhere the folder that holds it is opened. A path that is not
// absolute could be read as an option and is refused without running anything.
TEST(Workspace, RevealShowsTheFileInItsFolderAndRefusesRelativePaths) {
    TempDirectory bin;
    const std::string record = bin.file("opened");
    for (const char* opener : {"xdg-open", "open"}) {
        writeWholeFile(bin.file(opener),
                       "#!/bin/sh\nprintf '%s|%s|%s' \"$#\" \"$1\" \"$2\" > '" + record + "'\n");
        chmod(bin.file(opener).c_str(), 0755);
    }
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", bin.path().c_str(), 1);
    const std::string file = bin.path() + "/Application Support/Quorvel/config.json";
    const bool revealed = platform::Workspace::revealFile(file);
    const std::string asked = std::filesystem::exists(record) ? readWholeFile(record) : "";
    std::filesystem::remove(record);
    const bool relative = platform::Workspace::revealFile("-x/config.json");
    setenv("PATH", oldPath.c_str(), 1);

    EXPECT_TRUE(revealed);
#ifdef __APPLE__
    EXPECT_EQ(asked, "2|-R|" + file);
#else
    EXPECT_EQ(asked, "1|" + bin.path() + "/Application Support/Quorvel|");
#endif
    EXPECT_FALSE(relative);
    EXPECT_FALSE(std::filesystem::exists(record)) << "nothing is run for a path that is not absolute";
}

} // namespace

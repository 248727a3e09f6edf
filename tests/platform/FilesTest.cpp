/*
 * Checks the file helpers on real temporary folders: atomic writing, reading, making folders,
 * removing and setting modes. Success is judged by what is on disk afterwards, and failure by both
 * the system's error code and the full sentence meant for the user.
 */
#include "platform/Files.h"

#include "TempDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quorvel;
using quorvel::test::TempDirectory;

TEST(Files, AtomicWriteGivesTheModeAndLeavesNoTemporaryBehind) {
    TempDirectory dir;
    const std::string path = dir.file("config.json");
    ASSERT_TRUE(platform::writeFileAtomically(path, "old", 0600));
    // The second write meets an existing file and must replace its contents, not fail or append.
    ASSERT_TRUE(platform::writeFileAtomically(path, "new", 0600));
    auto bytes = platform::readFile(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "new");
    struct stat st {};
    stat(path.c_str(), &st);
    // The mask keeps the permission bits and drops those that tell the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The folder must hold the target and nothing else; a leftover temporary file would make this
    // 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Root reads and writes whatever the modes say, so every failure here is one that no user can get past.
TEST(Files, FailuresCarryTheSystemsCodeAndAFinishedSentence) {
    TempDirectory dir;
    test::writeWholeFile(dir.file("plain"), "x");
    // The parent folder is missing too, so even a write, which could create the file alone, has to
    // fail.
    const std::string missing = dir.file("absent/file");
    struct Case {
        const char* name;
        Result<void> result;
        std::errc code;
        std::string description;
    };
    // Reading returns bytes where the other calls return nothing, so its result is reduced to
    // success or error to fit the same table.
    auto read = [](const std::string& path) -> Result<void> {
        auto bytes = platform::readFile(path);
        return bytes ? Result<void>() : bytes.error();
    };
    // The calls run while the table is being built, from top to bottom, and the loop below only
    // inspects their results. Making a folder where a plain file stands, or below one, gives the
    // same code: not a directory.
    Case cases[] = {
        {"read a missing file", read(missing), std::errc::no_such_file_or_directory,
         "Could not read " + missing + ": No such file or directory."},
        {"read a folder", read(dir.path()), std::errc::is_a_directory,
         "Could not read " + dir.path() + ": Is a directory."},
        {"write into a missing folder", platform::writeFileAtomically(missing, "x", 0600),
         std::errc::no_such_file_or_directory, "Could not write " + missing + ": No such file or directory."},
        {"make a folder where a file is", platform::createDirectories(dir.file("plain"), 0700),
         std::errc::not_a_directory,
         "Could not create the folder " + dir.file("plain") + ": Not a directory."},
        {"make a folder below a file", platform::createDirectories(dir.file("plain/sub"), 0700),
         std::errc::not_a_directory,
         "Could not create the folder " + dir.file("plain/sub") + ": Not a directory."},
        {"remove a missing file", platform::removeFile(missing), std::errc::no_such_file_or_directory,
         "Could not remove " + missing + ": No such file or directory."},
        {"protect a missing file", platform::setPermissions(missing, 0600),
         std::errc::no_such_file_or_directory,
         "Could not set the permissions of " + missing + ": No such file or directory."},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error().code(), c.code) << c.name;
        EXPECT_EQ(c.result.error().description(), c.description) << c.name;
    }
    // Failed calls must leave things as they were: the plain file keeps its contents, and the
    // missing folder was not created on the way to a failed write.
    EXPECT_EQ(test::readWholeFile(dir.file("plain")), "x");
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
}

TEST(Files, MakingFoldersMakesTheMissingParentsAndAcceptsAnExistingFolder) {
    TempDirectory dir;
    const std::string deep = dir.file("a/b/c");
    ASSERT_TRUE(platform::createDirectories(deep, 0700));
    // The same call a second time finds the whole path in place and still succeeds, so callers
    // need not check first.
    EXPECT_TRUE(platform::createDirectories(deep, 0700));
    struct stat st {};
    stat(deep.c_str(), &st);
    // Only the deepest folder's mode is checked, not that of the parents made along the way.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

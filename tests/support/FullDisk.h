#pragma once

#include <optional>
#include <string>
#include <variant>

namespace quorvel::test {

// A test on a full disk runs again in a child process, in a mount namespace of its own in which a folder is
// a tmpfs of 1 MB; the parent waits for it. Making one needs the right to mount (root, as CI runs).
class FullDisk {
public:
    // In the child: the tmpfs folder. In the parent: absent.
    static std::optional<std::string> directory();
    // In the parent: runs the current test in the child and gives its exit status, or why no child with a
    // tmpfs could be made.
    static std::variant<int, std::string> runCurrentTest();
    // In the child: takes every byte left on the tmpfs, and gives them back.
    static void fill();
    static void release();
};

} // namespace quorvel::test

// Opens a test that runs on the full disk: in the parent it runs the test in the child (or skips it, saying
// why) and returns; in the child it names the tmpfs folder `disk`.
#define QUORVEL_ON_FULL_DISK(disk)                                                                           \
    const std::optional<std::string> disk##Folder = ::quorvel::test::FullDisk::directory();                  \
    if (!disk##Folder) {                                                                                     \
        auto outcome = ::quorvel::test::FullDisk::runCurrentTest();                                          \
        if (auto* reason = std::get_if<std::string>(&outcome))                                               \
            GTEST_SKIP() << *reason;                                                                         \
        EXPECT_EQ(std::get<int>(outcome), 0) << "the test failed on the full disk: its output is above";     \
        return;                                                                                              \
    }                                                                                                        \
    const std::string disk = *disk##Folder

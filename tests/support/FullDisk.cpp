/*
 * Runs the current test a second time in a child process that sees a 1 MB tmpfs in place of one
 * folder, so a full disk can be provoked without filling a real one. The parent passes the folder
 * in an environment variable; in the child directory() returns it, and fill() and release() work
 * inside it.
 */
#include "FullDisk.h"

#include "TempDirectory.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace quorvel::test {

namespace {
constexpr const char* variable = "QUORVEL_TEST_FULL_DISK";
constexpr const char* fillerName = "/filler";

// The mount folder lives for the whole run of the parent's tests; each child mounts over it privately.
const std::string& mountPoint() {
    static TempDirectory* folder = new TempDirectory;
    return folder->path();
}

int run(const std::string& command) {
    int status = std::system(command.c_str());
    // A command that did not exit normally, such as one killed by a signal, counts as 128.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
} // namespace

std::optional<std::string> FullDisk::directory() {
    const char* value = std::getenv(variable);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

std::variant<int, std::string> FullDisk::runCurrentTest() {
    const std::string mount = "mount -t tmpfs -o size=1m quorvel-full-disk \"$1\"";
    const std::string& folder = mountPoint();
    // Tries the mount alone first, so a machine that does not permit it yields a reason and not a
    // failed test.
    if (run("unshare -m --propagation private sh -c '" + mount + "' sh '" + folder + "' 2>/dev/null") != 0)
        return std::string("no mount namespace with a tmpfs can be made here (it needs the right to mount)");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Resolved here because inside the shell the link would name another program.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // $1 is the folder; after shift, "$@" holds the test binary and its filter.
    return run(std::string(variable) + "='" + folder + "' unshare -m --propagation private sh -c '" + mount +
               " || exit 77; shift; exec \"$@\"' sh '" + folder + "' '" + self + "' --gtest_filter='" +
               test->test_suite_name() + "." + test->name() + "'");
}

void FullDisk::fill() {
    std::FILE* file = std::fopen((*directory() + fillerName).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Without buffering, a full disk shows up as a short fwrite and ends the loop.
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    std::fclose(file);
}

void FullDisk::release() {
    std::filesystem::remove(*directory() + fillerName);
}

} // namespace quorvel::test

/*
 * Checks that a FileWatcher on a folder reports changes to the files it was given by name, stays
 * silent about their neighbours and explains why it cannot start. Watched holds a watcher together
 * with a counter that its callback raises, and the tests act on real files and wait for the
 * counter to move.
 */
#include "platform/FileWatcher.h"

#include "TempDirectory.h"
#include "TestServer.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// The callback captures this object's address, so a Watched must stay where it was made. The
// watcher is declared after the counter and is therefore destroyed before it.
struct Watched {
    explicit Watched(const TempDirectory& dir) {
        auto watch =
            platform::FileWatcher::watch(dir.path(), {"chat.db", "chat.db-wal"}, [this] { ++changes; });
        EXPECT_TRUE(watch) << watch.error().description();
        if (watch)
            watcher = std::move(watch).value();
    }
    // Waits for at least one report after the action.
    bool reports(const std::function<void()>& action) {
        // The count is taken before the action, so a report that arrives while the action still
        // runs is not lost.
        int before = changes;
        action();
        return eventually([&] { return changes > before; });
    }
    std::atomic<int> changes{0};
    std::unique_ptr<platform::FileWatcher> watcher;
};

void append(const std::string& path, const std::string& bytes) {
    // The file is created if it is missing, so the same helper serves as creation and as a later
    // write.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

} // namespace

TEST(FileWatcher, ReportsWritesCreationRemovalAndReplacementOfTheNamedFiles) {
    TempDirectory dir;
    Watched watched(dir);
    EXPECT_TRUE(watched.reports([&] { append(dir.file("chat.db-wal"), "created"); }));
    EXPECT_TRUE(watched.reports([&] { append(dir.file("chat.db-wal"), "written"); }));
    EXPECT_TRUE(watched.reports([&] { ::unlink(dir.file("chat.db-wal").c_str()); }));
    // Replaced by rename, as a restore or a checkpoint does: the new file's writes still count.
    append(dir.file("staged"), "x");
    EXPECT_TRUE(
        watched.reports([&] { std::rename(dir.file("staged").c_str(), dir.file("chat.db").c_str()); }));
    EXPECT_TRUE(watched.reports([&] { append(dir.file("chat.db"), "after replacement"); }));
}

TEST(FileWatcher, OtherFilesInTheDirectoryAreNotReported) {
    TempDirectory dir;
    Watched watched(dir);
    for (int i = 0; i < 50; ++i)
        append(dir.file("chat.db-journal-other"), "noise");
    // Absence can only be shown by waiting; a slow machine makes this pass wrongly, never fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(watched.changes.load(), 0);
    // A write to a named file must still be reported, which shows that the silence above did not
    // come from a watcher that had stopped working.
    EXPECT_TRUE(watched.reports([&] { append(dir.file("chat.db"), "x"); }));
}

TEST(FileWatcher, MissingDirectoryFailsWithAReason) {
    TempDirectory dir;
    // The folder itself is missing here, not just the named file, which need not exist when
    // watching begins.
    auto watcher = platform::FileWatcher::watch(dir.file("absent"), {"chat.db"}, [] {});
    ASSERT_FALSE(watcher);
    EXPECT_EQ(watcher.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(watcher.error().code().message(), "No such file or directory");
    EXPECT_EQ(watcher.error().description(),
              "Could not watch " + dir.file("absent") + ": No such file or directory.");
}

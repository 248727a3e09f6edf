/*
 * Runs the upload store against real folders: naming, storing, resolving, timed deletion, start-up
 * cleanup and failed writes. The token that store returns is both the key for resolve and the
 * file's name in the folder, so tests go from one to the other by joining paths. Deletion happens
 * while the test merely waits, so outcomes are polled with eventually and the list filled by the
 * deletion callback is guarded by a mutex.
 */
#include "sending/Uploads.h"

#include "FullDisk.h"
#include "TempDirectory.h"
#include "TestServer.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace quorvel;
using namespace quorvel::test;

namespace {
// Upper-case hex only, with version digit 4 and a variant digit of 8, 9, A or B. 32 digits and 4
// hyphens make the 36 characters that the token checks split at.
const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
} // namespace

TEST(UploadsToken, KeepsOnlyASafeExtension) {
    struct Case {
        std::string name;
        // Empty means the token is the bare UUID. The text after the last dot of the file name
        // counts, up to 16 characters: "abcdefghijklmnop" passes, one letter more is refused whole
        // instead of being cut.
        std::optional<std::string> extension;
    } cases[] = {
        {"photo.HEIC", "HEIC"},
        {"archive.tar.gz", "gz"},
        {"notes", std::nullopt},
        {"trailing.", std::nullopt},
        {"C:/Users/me/My.Photos/IMG_0001.jpeg", "jpeg"},
        {"dir.d/plain", std::nullopt},
        {"x.abcdefghijklmnop", "abcdefghijklmnop"},
        {"x.abcdefghijklmnopq", std::nullopt},
        {"x.my-ext_2", "my-ext_2"},
        {"x.jp g", std::nullopt},
        {"x.j\\..\\..\\evil", std::nullopt},
        {"x.caf\u00e9", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Uploads::safeExtension(c.name), c.extension) << c.name;
        std::string token = Uploads::makeToken(c.name);
        // Stops here on a short token, because substr(36) below would throw for one.
        ASSERT_GE(token.size(), 36u);
        EXPECT_TRUE(std::regex_match(token.substr(0, 36), uuid)) << token;
        EXPECT_EQ(token.substr(36), c.extension ? "." + *c.extension : "") << c.name;
    }
}

TEST(Uploads, StoresPrivatelyResolvesAndDeletesAfterConsumption) {
    TempDirectory dir;
    std::vector<std::string> deleted;
    std::mutex lock;
    // The list and its mutex are declared before the store, so they outlive it and a late callback
    // still finds them.
    Uploads uploads(dir.file("uploads"), {std::chrono::milliseconds(50), [&](const std::string& path) {
                                              std::lock_guard guard(lock);
                                              deleted.push_back(path);
                                          }});
    // The explicit length keeps the leading zero byte; without it the string would end there and
    // be empty.
    std::string token = uploads.store(std::string("\x00\xff image", 8), "photo.HEIC").value();
    auto path = uploads.resolve(token);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir.file("uploads/" + token));
    EXPECT_EQ(readWholeFile(*path), std::string("\x00\xff image", 8));
    // Exactly mode 0600: the mask leaves the nine read, write and execute bits, so access for
    // group or others would fail the comparison.
    EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_FALSE(uploads.resolve("unknown"));
    // Consuming an unknown token must do nothing; the comparison with a single path below would
    // show a stray deletion.
    uploads.consume("unknown");
    uploads.consume(token);
    // The token stops resolving at once, while the file itself stays for the 50 ms delay.
    EXPECT_FALSE(uploads.resolve(token));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(*path); }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return deleted == std::vector<std::string>{*path};
    }));
}

TEST(Uploads, AnUploadNoSendUsesGoesAfterItsLifetimeAndAUsedOneGoesOnce) {
    TempDirectory dir;
    std::vector<std::string> deleted;
    std::mutex lock;
    // The two times are far apart so the order is predictable: the consumed file goes after about
    // 10 ms, the unused one after about 200 ms.
    Uploads uploads(dir.file("uploads"), {.deletionDelay = std::chrono::milliseconds(10),
                                          .onDelete =
                                              [&](const std::string& path) {
                                                  std::lock_guard guard(lock);
                                                  deleted.push_back(path);
                                              },
                                          .unusedLifetime = std::chrono::milliseconds(200)});
    std::string unused = uploads.store("unused", "a.png").value();
    std::string used = uploads.store("used", "b.png").value();
    std::string unusedPath = *uploads.resolve(unused), usedPath = *uploads.resolve(used);
    uploads.consume(used);
    EXPECT_TRUE(uploads.resolve(unused)) << "kept within its lifetime";
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(unusedPath); }));
    EXPECT_FALSE(uploads.resolve(unused));
    // Waits past the 200 ms lifetime of the consumed upload too, so a second deletion of it would
    // appear in the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard guard(lock);
    EXPECT_EQ(deleted, (std::vector<std::string>{usedPath, unusedPath}));
}

TEST(Uploads, StartsByRemovingUploadsOfAnEarlierRun) {
    TempDirectory dir;
    std::filesystem::create_directories(dir.file("uploads/leftover-dir"));
    writeWholeFile(dir.file("uploads/6F9619FF-8B86-4011-B42D-00C04FC964FF.jpg"), "old");
    writeWholeFile(dir.file("uploads/leftover-dir/inner"), "old");
    writeWholeFile(dir.file("kept"), "not an upload");
    // Construction alone must empty the folder, nested directories included, and leave its sibling
    // "kept" untouched.
    Uploads uploads(dir.file("uploads"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("uploads")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("kept")));
}

TEST(Uploads, WriteFailureIsReportedAndPublishesNoToken) {
    TempDirectory dir;
    Uploads uploads(dir.file("uploads"));
    // Removed after construction, so that the failure comes from store itself.
    std::filesystem::remove_all(dir.file("uploads"));
    auto stored = uploads.store("bytes", "a.txt");
    ASSERT_FALSE(stored) << "stored without a directory";
    EXPECT_EQ(stored.error().kind(), Error::Kind::storage);
    EXPECT_EQ(stored.error().description(), "The upload could not be stored: No such file or directory.");
}

namespace quorvel {

TEST(UploadsFullDisk, SmallAndLargeUploadsThatDoNotFitSayWhy) {
    QUORVEL_ON_FULL_DISK(disk);
    // Created before the disk is filled, so that only the uploads run out of space.
    Uploads uploads(disk + "/uploads");
    test::FullDisk::fill();
    // Whole in memory, or received piece by piece: the system's reason either way.
    for (size_t size : {size_t(10), size_t(3) << 20}) {
        const std::string bytes(size, 'u');
        auto receiver = uploads.receive();
        // 10 bytes go in one write, 3 MiB in 48 writes of 64 KiB. A failed write is not looked at
        // here; the error has to surface in store.
        for (size_t at = 0; at < bytes.size(); at += 65536)
            receiver->write(std::string_view(bytes).substr(at, 65536));
        auto stored = uploads.store(*receiver, "a.bin");
        ASSERT_FALSE(stored) << size << " bytes stored on a full disk";
        EXPECT_EQ(stored.error().description(), "The upload could not be stored: No space left on device.")
            << size;
        EXPECT_EQ(stored.error().code(), std::errc::no_space_on_device) << size;
    }
    test::FullDisk::release();
    EXPECT_TRUE(std::filesystem::is_empty(disk + "/uploads")) << "no part is left behind";
}

} // namespace quorvel

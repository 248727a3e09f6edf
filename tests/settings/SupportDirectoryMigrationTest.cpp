/*
 * Moves a settings folder between real directories in a temporary root and checks the outcome on
 * disk, in the returned value and in the log. The fixture names an old and a new folder side by
 * side but creates neither. run() is given just the new path and has to find the old folder beside
 * it, while migrate() takes both paths.
 */
#include "settings/SupportDirectoryMigration.h"

#include "TempDirectory.h"
#include "base/Log.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using Outcome = SupportDirectoryMigration::Outcome;
namespace fs = std::filesystem;

namespace {

// Shared by the whole file because capture() has no object to write to, so SetUp has to empty it
// between tests.
std::vector<std::string> logged;
void capture(std::string_view line) {
    logged.emplace_back(line);
}

struct MigrationFixture : ::testing::Test {
    TempDirectory root;
    std::string oldDir = root.path() + "/share/Pellamy";
    std::string newDir = root.path() + "/share/Quorvel";
    void SetUp() override {
        logged.clear();
        Log::setSink(capture);
    }
    void TearDown() override { Log::setSink(nullptr); }
    void makeOld() {
        fs::create_directories(oldDir);
        writeWholeFile(oldDir + "/config.json", "{\"port\": 9000}");
    }
};

TEST_F(MigrationFixture, MovesTheEarlierFolderOnceAndLogsIt) {
    makeOld();
    auto outcome = SupportDirectoryMigration::run(newDir, false);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, Outcome::moved);
    EXPECT_FALSE(fs::exists(oldDir));
    EXPECT_EQ(readWholeFile(newDir + "/config.json"), "{\"port\": 9000}");
    EXPECT_EQ(logged, std::vector<std::string>{"[Quorvel] moved " + oldDir + " to " + newDir});

    logged.clear();
    // The first run took the old folder away, so the same call now finds nothing and stays silent.
    EXPECT_EQ(*SupportDirectoryMigration::run(newDir, false), Outcome::nothingToMove);
    EXPECT_TRUE(logged.empty());
}

TEST_F(MigrationFixture, NeverMergesIntoAnExistingFolderOrTouchesAnOverriddenOne) {
    makeOld();
    // The new folder is empty, yet its existence alone is enough to refuse the move.
    fs::create_directories(newDir);
    EXPECT_EQ(*SupportDirectoryMigration::run(newDir, false), Outcome::destinationExists);
    EXPECT_EQ(*SupportDirectoryMigration::run(root.path() + "/share/Elsewhere", true),
              Outcome::nothingToMove);
    EXPECT_EQ(readWholeFile(oldDir + "/config.json"), "{\"port\": 9000}");
    EXPECT_FALSE(fs::exists(newDir + "/config.json"));
    EXPECT_FALSE(fs::exists(root.path() + "/share/Elsewhere"));
    EXPECT_TRUE(logged.empty());
}

TEST_F(MigrationFixture, AFailedMoveReportsTheReasonAndKeepsTheOldFolder) {
    makeOld();
    // The new folder's parent cannot be made: a file holds its name.
    writeWholeFile(root.path() + "/blocked", "");
    const std::string to = root.path() + "/blocked/Quorvel";
    auto outcome = SupportDirectoryMigration::migrate(oldDir, to);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), Error::Kind::storage);
    EXPECT_TRUE(outcome.error().code());
    EXPECT_EQ(outcome.error().description().find("Could not move " + oldDir + " to " + to + ": "), 0u);
    EXPECT_TRUE(fs::exists(oldDir + "/config.json"));

    // The parent is a regular file; exists() reports such a path as absent instead of throwing.
    EXPECT_FALSE(fs::exists(to));
}

} // namespace

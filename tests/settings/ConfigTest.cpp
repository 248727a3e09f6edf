/*
 * Pins down how Config loads, checks and writes config.json in its support directory. A test
 * typically places a file in a fresh temporary directory, constructs a Config on it, which loads
 * at once, and compares the settings in memory with the file after a mutate. Two rules run through
 * the cases: a file that cannot be used is left untouched and blocks later changes, and a change
 * that cannot be written does not take effect in memory either.
 */
#include "settings/Config.h"

#include "FullDisk.h"
#include "TempDirectory.h"
#include "base/Log.h"
#include "platform/Files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace quorvel;
using quorvel::test::TempDirectory;

namespace {

// Holds the 13 keys that the tests treat as a loadable file. searchIndex is not among them, so a
// file without it still loads. The tests derive their variants by replacing text, so the spacing
// inside each pair has to match their patterns.
const char* completeFile = R"({
  "port": 8787, "token": "abc", "serverId": "ID", "bindAllInterfaces": true, "advertiseBonjour": true,
  "pollIntervalMs": 1500, "launchAtLogin": false, "keptPreviousInstall": false, "useSnapshot": false,
  "allowSending": true, "sendLimitPerWindow": 1000, "sendWindowHours": 12, "sendBurstPerMinute": 20
})";

// Replaces the first occurrence only. The pattern must be present: otherwise find gives npos and
// replace throws std::out_of_range, so a mistyped pattern cannot pass for an unchanged file.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Keeps only the permission bits. If stat fails, the zeroed struct gives 0, which equals none of
// the modes expected below.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

} // namespace

TEST(Config, FirstStartWritesEveryRequiredKeyWithDefaultsAndAFreshToken) {
    TempDirectory dir;
    // The support folder does not exist yet; constructing the Config creates it, together with the
    // file and the uploads folder.
    Config config(dir.path() + "/support");
    ASSERT_FALSE(config.loadFailure());
    Json file = Json::parse(test::readWholeFile(config.filePath()));
    // The 13 keys of completeFile plus searchIndex; optional keys without a value are left out.
    EXPECT_EQ(file.size(), 14u);
    EXPECT_EQ(file["searchIndex"], true);
    EXPECT_EQ(file["port"], 8787);
    EXPECT_EQ(file["pollIntervalMs"], 1500);
    EXPECT_EQ(file["allowSending"], true);
    std::string token = file["token"];
    // 32 bytes in URL-safe base64 without padding take 43 characters: 256 bits at 6 per character,
    // rounded up. The check below allows only that alphabet.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    std::string id = file["serverId"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, config.settings().serverId);
    // The file holds the token, so only its owner may read or write it, and only the owner may
    // enter the folder.
    EXPECT_EQ(modeOf(config.filePath()), 0600u);
    EXPECT_EQ(modeOf(dir.path() + "/support"), 0700u);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/support/uploads"));
}

TEST(Config, WrittenKeysAreSortedAndPrettyPrinted) {
    TempDirectory dir;
    Config config(dir.path());
    std::string text = test::readWholeFile(config.filePath());
    EXPECT_LT(text.find("\"advertiseBonjour\""), text.find("\"allowSending\""));
    EXPECT_LT(text.find("\"token\""), text.find("\"useSnapshot\""));
    // The line breaks are part of the pattern, so this fixes the indent of two spaces and the
    // space after the colon.
    EXPECT_NE(text.find("\n  \"port\": 8787,\n"), std::string::npos);
}

TEST(Config, ReadingRulesRaiseTooSmallValues) {
    TempDirectory dir;
    std::string file = replaced(replaced(completeFile, "\"pollIntervalMs\": 1500", "\"pollIntervalMs\": 100"),
                                "\"sendLimitPerWindow\": 1000", "\"sendLimitPerWindow\": 0");
    file = replaced(replaced(file, "\"sendWindowHours\": 12", "\"sendWindowHours\": -3"),
                    "\"sendBurstPerMinute\": 20", "\"sendBurstPerMinute\": 0");
    test::writeWholeFile(dir.file("config.json"), file);
    Config config(dir.path());
    // The interval of 100 is raised to its minimum of 250, and the limits of 0 and -3 are raised
    // to 1, without a load failure.
    EXPECT_EQ(config.settings().pollIntervalMs, 250);
    EXPECT_EQ(config.settings().sendLimitPerWindow, 1);
    EXPECT_EQ(config.settings().sendWindowHours, 1);
    EXPECT_EQ(config.settings().sendBurstPerMinute, 1);
    // The minimum also holds for a value set by a change: -5 reaches the file as 1.
    EXPECT_TRUE(config.mutate([&](Config::Settings& s) { s.sendLimitPerWindow = -5; }));
    EXPECT_EQ(Json::parse(test::readWholeFile(config.filePath()))["sendLimitPerWindow"], 1);
}

TEST(Config, UnusableFilesAreRefusedAndLeftExactlyAsTheyAre) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Each text breaks one thing. The missing key is swapped for an unknown one, so the number of
    // keys stays the same and only the name can give it away.
    std::vector<Case> cases = {
        {"not JSON", "{ this is not json"},
        {"missing required key", replaced(completeFile, "\"sendBurstPerMinute\": 20", "\"unknown\": 1")},
        {"wrong type", replaced(completeFile, "\"port\": 8787", "\"port\": \"8787\"")},
        {"port out of range", replaced(completeFile, "\"port\": 8787", "\"port\": 70000")},
        {"date in another form",
         replaced(completeFile, "\"port\"", "\"firstUsedAt\": \"2024-03-05 14:07\", \"port\"")},
        {"not an object", "[1, 2]"},
    };
    for (const auto& c : cases) {
        TempDirectory dir;
        test::writeWholeFile(dir.file("config.json"), c.text);
        Config config(dir.path());
        // The lines below dereference the failure, so the test has to end here if there is none.
        ASSERT_TRUE(config.loadFailure()) << c.name;
        EXPECT_EQ(config.loadFailure()->path, dir.file("config.json")) << c.name;
        EXPECT_FALSE(config.loadFailure()->reason.empty()) << c.name;
        // A change after a failed load writes nothing, and says so.
        EXPECT_FALSE(config.mutate([](Config::Settings& s) { s.port = 9999; })) << c.name;
        // Comparing the whole text shows that the file was neither repaired nor reformatted.
        EXPECT_EQ(test::readWholeFile(dir.file("config.json")), c.text) << c.name;
    }
}

TEST(Config, StoredValuesSurviveAndOptionalKeysAppearOnlyWhenSet) {
    TempDirectory dir;
    test::writeWholeFile(
        dir.file("config.json"),
        replaced(completeFile, "\"port\": 8787",
                 "\"port\": 9001, \"firstUsedAt\": \"2024-03-05T14:07:09Z\", \"extra\": [1], "
                 "\"sponsorDecision\": {\"choice\": \"later\", \"at\": \"2024-03-06T00:00:00Z\", "
                 "\"timesAsked\": 2}"));
    {
        // The inner scope ends the Config before the file is read again, so the checks below see
        // only what was stored.
        Config config(dir.path());
        ASSERT_FALSE(config.loadFailure());
        EXPECT_EQ(config.settings().port, 9001);
        EXPECT_EQ(config.settings().token, "abc");
        EXPECT_EQ(JSONCoding::formatDate(*config.settings().firstUsedAt), "2024-03-05T14:07:09Z");
        EXPECT_EQ(config.settings().sponsorDecision->timesAsked, 2);
        EXPECT_FALSE(config.settings().pairingAddress);
        // A change writes the whole file anew from the known settings. That is why the sponsor
        // decision survives, while the unknown key "extra", accepted on loading, is gone
        // afterwards.
        EXPECT_TRUE(config.mutate([&](Config::Settings& s) { s.pairingAddress = "192.168.1.20"; }));
    }
    Json file = Json::parse(test::readWholeFile(dir.file("config.json")));
    EXPECT_EQ(file["pairingAddress"], "192.168.1.20");
    EXPECT_EQ(file["sponsorDecision"]["choice"], "later");
    EXPECT_FALSE(file.contains("tlsKeychainPassword"));
    EXPECT_FALSE(file.contains("extra"));
}

TEST(Config, AnEmptyTokenIsReplacedAndWrittenBackAtOnce) {
    TempDirectory dir;
    test::writeWholeFile(dir.file("config.json"),
                         replaced(completeFile, "\"token\": \"abc\"", "\"token\": \"\""));
    // No mutate follows: loading alone generates the token and stores it, so the next start finds
    // the same one.
    Config config(dir.path());
    std::string token = config.settings().token;
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(Json::parse(test::readWholeFile(dir.file("config.json")))["token"], token);
}

TEST(Config, ChangesFromManyThreadsAllReachTheFile) {
    TempDirectory dir;
    Config config(dir.path());
    // The threads set different fields. If both started from the same old copy, the later write
    // would put back the old value of the other field; finding both in the file shows that the
    // changes build on each other.
    std::thread a([&] { EXPECT_TRUE(config.mutate([](Config::Settings& s) { s.pollIntervalMs = 4321; })); });
    std::thread b([&] { EXPECT_TRUE(config.mutate([](Config::Settings& s) { s.useSnapshot = true; })); });
    a.join();
    b.join();
    Json file = Json::parse(test::readWholeFile(config.filePath()));
    EXPECT_EQ(file["pollIntervalMs"], 4321);
    EXPECT_EQ(file["useSnapshot"], true);
}

TEST(Config, TokenComparisonNeedsEveryByte) {
    TempDirectory dir;
    Config config(dir.path());
    std::string token = config.settings().token;
    EXPECT_TRUE(config.tokenMatches(token));
    std::string lastByteChanged = token;
    // The new character always differs from the old one: A becomes B, and anything else becomes A.
    lastByteChanged.back() = lastByteChanged.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(config.tokenMatches(lastByteChanged));
    // A correct beginning is not enough: the token without its last character has to be refused
    // too.
    EXPECT_FALSE(config.tokenMatches(token.substr(0, token.size() - 1)));
    EXPECT_FALSE(config.tokenMatches(""));
    // The new token counts at once in memory and is in the file by the time the call returns.
    auto regenerated = config.regenerateToken();
    ASSERT_TRUE(regenerated);
    std::string fresh = *regenerated;
    EXPECT_NE(fresh, token);
    EXPECT_TRUE(config.tokenMatches(fresh));
    EXPECT_EQ(Json::parse(test::readWholeFile(config.filePath()))["token"], fresh);
}

TEST(Config, SupportDirectoryComesFromTheEnvironmentWithTildeExpanded) {
    const char* oldHome = std::getenv("HOME");
    // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
    std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", "/home/someone", 1);
    setenv(Config::supportDirectoryVariable, "~/relay", 1);
    // The tilde stands for the HOME set just above, not for the home of the user who runs the
    // tests.
    EXPECT_EQ(Config::resolveSupportDirectory(), "/home/someone/relay");
    EXPECT_TRUE(Config::isUsingOverriddenStorage());
    setenv(Config::supportDirectoryVariable, "", 1);
    EXPECT_FALSE(Config::isUsingOverriddenStorage());
#ifdef __APPLE__
    EXPECT_EQ(Config::resolveSupportDirectory(), "/home/someone/Library/Application Support/Quorvel");
#else
    // A value inherited from the surrounding environment would otherwise decide the result.
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(Config::resolveSupportDirectory(), "/home/someone/.local/share/Quorvel");
    // When it is set, this variable takes the place of ~/.local/share, and the application's
    // folder name is appended to it.
    setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ(Config::resolveSupportDirectory(), "/data/Quorvel");
    unsetenv("XDG_DATA_HOME");
#endif
    unsetenv(Config::supportDirectoryVariable);
    setenv("HOME", savedHome.c_str(), 1);
}

TEST(Config, RefusalsNameTheKeyAsTheFileSpellsIt) {
    struct Case {
        std::string text;
        std::string reason;
    };
    const std::string prefix = "The file is not usable: ";
    // The messages are compared word for word. A null is reported as a value of the wrong type,
    // not as a missing key, and a port given as a string is not converted.
    std::vector<Case> cases = {
        {replaced(completeFile, "\"sendBurstPerMinute\": 20", "\"unknown\": 1"),
         "the required key \"sendBurstPerMinute\" is missing"},
        // Keys are not case-converted: the snake_case spelling is an unknown key.
        {replaced(completeFile, "\"serverId\"", "\"server_id\""), "the required key \"serverId\" is missing"},
        {replaced(completeFile, "\"port\": 8787", "\"port\": \"8787\""),
         "the value of \"port\" is not an integer"},
        {replaced(completeFile, "\"useSnapshot\": false", "\"useSnapshot\": null"),
         "the value of \"useSnapshot\" is not true or false"},
        {replaced(completeFile, "\"port\": 8787", "\"port\": 70000"),
         "the value of \"port\" is not a port number from 0 to 65535"},
        {replaced(completeFile, "\"port\"", "\"firstUsedAt\": \"2024-03-05 14:07\", \"port\""),
         "the value of \"firstUsedAt\" is not a date in the form 2024-03-05T14:07:09Z"},
        {"[1, 2]", "the settings are not a JSON object"},
    };
    for (const auto& c : cases) {
        TempDirectory dir;
        test::writeWholeFile(dir.file("config.json"), c.text);
        Config config(dir.path());
        ASSERT_TRUE(config.loadFailure()) << c.reason;
        // The full reason is put together from three parts, as in "The file is not usable: the
        // settings are not a JSON object."
        EXPECT_EQ(config.loadFailure()->reason, prefix + c.reason + ".");
    }
}

TEST(Config, AChangeOnlyRaisesTheLimitItSetsAndNeverUnkeepsAPreviousInstall) {
    TempDirectory dir;
    test::writeWholeFile(
        dir.file("config.json"),
        replaced(replaced(completeFile, "\"sendLimitPerWindow\": 1000", "\"sendLimitPerWindow\": 0"),
                 "\"keptPreviousInstall\": false", "\"keptPreviousInstall\": true"));
    Config config(dir.path());
    // The change does not touch the limit, so the file keeps its 0 although it is read as 1; only
    // a limit that a change sets is raised on writing. Setting keptPreviousInstall back to false
    // has no effect: once true, it stays true in memory and in the file.
    ASSERT_TRUE(config.mutate([](Config::Settings& s) {
        s.keptPreviousInstall = false;
        s.useSnapshot = true;
    }));
    Json file = Json::parse(test::readWholeFile(config.filePath()));
    EXPECT_EQ(file["sendLimitPerWindow"], 0); // stored as it was; read back as 1
    EXPECT_EQ(file["keptPreviousInstall"], true);
    EXPECT_EQ(file["useSnapshot"], true);
    EXPECT_TRUE(config.settings().keptPreviousInstall);
}

namespace {
std::vector<std::string> loggedLines;
// The line is copied into a string, because the view need not outlive the call.
void keepLine(std::string_view line) {
    loggedLines.emplace_back(line);
}
} // namespace

TEST(Config, AFailedWriteIsLoggedAndReturnedAndChangesNothing) {
    TempDirectory dir;
    const std::string support = dir.path() + "/support";
    Config config(support);
    // A copy, so the failed changes below cannot alter what they are compared with.
    const Config::Settings before = config.settings();
    // Gone from under the store, the folder cannot take the new file, whatever the user's rights.
    std::filesystem::remove_all(support);
    loggedLines.clear();
    Log::setSink(keepLine);
    Result<void> written = config.mutate([](Config::Settings& s) { s.port = 9100; });
    // A new token has to be stored as well, so it fails for the same reason and adds the second
    // log line.
    auto regenerated = config.regenerateToken();
    // The sink is removed before the first ASSERT, since a failing one returns from the test and
    // would leave it installed for the tests that follow.
    Log::setSink(nullptr);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(regenerated);
    EXPECT_EQ(config.settings().port, before.port) << "what held only in memory would vanish at a restart";
    EXPECT_EQ(config.settings().token, before.token);
    // One line for each failed write: the port change, then the token.
    ASSERT_EQ(loggedLines.size(), 2u);
    EXPECT_EQ(loggedLines[0],
              "[Quorvel] could not write " + support + "/config.json: No such file or directory");
    // A failed write does not bring the removed folder back.
    EXPECT_FALSE(std::filesystem::exists(support));
}

TEST(Config, TheConnectionCapIsWrittenOnlyWhenSet) {
    // Works on encode and decode alone, without a file. An unset cap leaves no key behind and
    // decodes as unset again, while 300 comes back as 300.
    Config::Settings settings;
    settings.token = "t";
    settings.serverId = "ID";
    EXPECT_FALSE(Json::parse(settings.encode()).contains("maxConnections"));
    EXPECT_FALSE(Config::Settings::decode(settings.encode())->maxConnections);
    settings.maxConnections = 300;
    EXPECT_EQ(Json::parse(settings.encode())["maxConnections"], 300);
    EXPECT_EQ(Config::Settings::decode(settings.encode())->maxConnections, 300);
}

namespace quorvel {

TEST(ConfigFullDisk, AChangeThatCannotBeWrittenSaysWhyAndChangesNothing) {
    QUORVEL_ON_FULL_DISK(disk);
    // The order matters: the Config is created and its file read while there is still room, and
    // only then is the disk filled.
    Config config(disk + "/support");
    const Config::Settings before = config.settings();
    const auto stored = platform::readFile(config.filePath());
    test::FullDisk::fill();

    // Flipping the value makes this a real change whatever the default is.
    Result<void> written = config.mutate([](Config::Settings& s) { s.allowSending = !s.allowSending; });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), std::errc::no_space_on_device);
    EXPECT_EQ(written.error().description(),
              "Could not write " + config.filePath() + ": No space left on device.");
    EXPECT_EQ(config.settings().allowSending, before.allowSending);
    // The old content is still complete, so the failed write has not cut the file short.
    EXPECT_EQ(platform::readFile(config.filePath()).value(), stored.value());

    test::FullDisk::release();
    // The same Config can write again once there is room: unlike a failed load, a failed write
    // does not block later changes.
    EXPECT_TRUE(config.mutate([](Config::Settings& s) { s.allowSending = !s.allowSending; }));
    EXPECT_NE(config.settings().allowSending, before.allowSending);
}

} // namespace quorvel

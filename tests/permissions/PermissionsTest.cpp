/*
 * Checks how the state of each macOS permission is worked out, on systems that need not be a Mac.
 * Full disk access is judged from a chat.db in a temporary home, automation from a Messages
 * simulator that shares that home, and the local network from a probe fed with events by hand.
 * Asynchronous results arrive through a completion, which Answer records and waits for. The link
 * opener is tested with scripts placed on PATH. Several tests depend on timing or on process-wide
 * state such as file locks, user rights and PATH, so the order of their steps matters.
 */
#include "permissions/Permissions.h"

#include "TempDirectory.h"
#include "TestServer.h"
#include "platform/Process.h"
#include "sample/MessagesDatabaseWriter.h"
#include "sending/MessageSender.h"
#include "sqlite/SQLiteDatabase.h"
#include "support/ResultValue.h"

#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;
using State = Permissions::State;

namespace {

TEST(PermissionsState, TextFormsReadBackExactly) {
    for (State state : {State::granted, State::denied, State::notDetermined, State::unknown})
        EXPECT_EQ(Permissions::fromText(Permissions::text(state)), state);
    // The round trip above would still pass if the spelling changed on both sides, so one text is
    // fixed here.
    EXPECT_STREQ(Permissions::text(State::notDetermined), "notDetermined");
    // Reading back is exact: other letter case, an empty text or a trailing space gives no state
    // at all, not State::unknown.
    for (const char* text : {"Granted", "DENIED", "notdetermined", "Unknown", "", "granted "})
        EXPECT_FALSE(Permissions::fromText(text)) << text;
}

TEST(PermissionsFullDiskAccess, ReadsTheDatabaseFileAsTheGrantDecides) {
    struct Case {
        const char* name;
        bool folder;
        // No value means that no file is written, while an empty string writes a file of zero
        // bytes. The two lead to different states.
        std::optional<std::string> file;
        State expected;
    };
    // A missing file counts as notDetermined when its folder is there, and as denied when the
    // folder is missing too. A file that opens but holds no bytes is denied.
    const Case cases[] = {
        {"readable database", true, std::string("SQLite format 3"), State::granted},
        {"empty database", true, std::string(), State::denied},
        {"hidden database, visible folder", true, std::nullopt, State::notDetermined},
        {"Messages never used", false, std::nullopt, State::denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory home;
        if (c.folder)
            std::filesystem::create_directories(home.path() + "/Library/Messages");
        if (c.file)
            writeWholeFile(home.path() + "/Library/Messages/chat.db", *c.file);
        EXPECT_EQ(Permissions(home.path(), nullptr, WorkPool::shared()).fullDiskAccess(), c.expected);
    }
}

// Root reads any file, so the refusal is shown by a child that gives up its rights first.
TEST(PermissionsFullDiskAccess, ADatabaseTheUserCannotOpenIsDenied) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    TempDirectory home;
    std::filesystem::create_directories(home.path() + "/Library/Messages");
    const std::string db = home.path() + "/Library/Messages/chat.db";
    writeWholeFile(db, "SQLite format 3");
    // Other users may enter the home but not read the file, so the refusal comes from the
    // database's own mode and not from a folder on the way to it.
    chmod(home.path().c_str(), 0755);
    chmod(db.c_str(), 0600);
    pid_t child = fork();
    if (child == 0) {
        // The group has to change first: once the user is no longer root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        // The state travels back as the exit status. _exit skips the exit handlers and output
        // buffers that the child copied from the test process.
        _exit(static_cast<int>(Permissions(home.path(), nullptr, WorkPool::shared()).fullDiskAccess()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(State::denied));
}

// The probe runs while the agent reads the same database. A writer in another process that closed its
// connection after the probe used to find the agent's locks gone, delete the write-ahead log as the last
// user of the database, and leave the agent reading a stale copy of it for good.
TEST(PermissionsFullDiskAccess, TheProbeLeavesTheAgentsConnectionSeeingNewMessages) {
    TempDirectory home;
    std::filesystem::create_directories(home.path() + "/Library/Messages");
    const std::string db = home.path() + "/Library/Messages/chat.db";
    {
        // The block closes this writer before the agent connects, so its own closing plays no part
        // in what follows.
        sample::MessagesDatabaseWriter writer(db);
        int64_t handle = writer.addHandle({.address = "+15550100"});
        writer.addChat({.guid = "iMessage;-;+15550100", .handles = {handle}});
    }
    // Stays open through all the rounds. POSIX record locks belong to the process, and closing any
    // descriptor of a file drops the locks that process holds on it. A probe that opened and
    // closed chat.db here would take this connection's locks away.
    auto agent = test::must(SQLiteDatabase::open(db));
    auto count = [&] {
        return test::must(
                   agent->query<int64_t>("SELECT COUNT(*) AS n FROM message;", {},
                                         [](const SQLiteDatabase::Row& row) { return row.integer("n"); }))
            .front();
    };
    // SQLite takes its lock on the file with the first read, so this query must come before the
    // first probe for there to be anything to lose.
    ASSERT_EQ(count(), 0);
    // Each round looks at the file, has another process add one message, and expects the agent to
    // count it. Rounds 1 and 2 use the permission probe, round 3 the database's header read.
    for (int64_t expected = 1; expected <= 3; ++expected) {
        if (expected < 3)
            EXPECT_EQ(Permissions(home.path(), nullptr, WorkPool::shared()).fullDiskAccess(), State::granted);
        else // The database's own look at the header of the file it reads keeps the locks just as well.
            EXPECT_TRUE(SQLiteDatabase::readLeadingBytes(db, 28).has_value());
        // A send through the Messages simulator, whose writer is the last of its connections to close.
        platform::ProcessOptions options;
        // HOME leads the simulator to the same chat.db that the agent has open.
        options.environment = {{"HOME", home.path()}};
        options.standardInput = MessageSender::chatScript("iMessage;-;+15550100", "hi", std::nullopt);
        auto sent = platform::runProcess(QUORVEL_MESSAGES_SIM_PATH, {"run"}, options);
        ASSERT_TRUE(sent && sent->succeeded()) << (sent ? sent->standardError : "");
        EXPECT_EQ(count(), expected);
    }
    // SQLite deletes the log when the last connection closes. It is still there because the
    // agent's connection counted as a user of the database.
    EXPECT_TRUE(std::filesystem::exists(db + "-wal"));
}

// Waits for one completion of an asynchronous probe.
struct Answer {
    std::mutex lock;
    std::condition_variable changed;
    // A list rather than one value, so that a second report for the same probe can be noticed.
    std::vector<State> states;
    // The completion holds a pointer to this object, so an Answer must not be moved or destroyed
    // before the probe has reported.
    Permissions::Completion completion() {
        return [this](State state) {
            std::lock_guard guard(lock);
            states.push_back(state);
            changed.notify_all();
        };
    }
    // The condition also covers a report made before the wait began. When time runs out the result
    // is empty, which equals no State, so a comparison in the caller fails instead of hanging.
    std::optional<State> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, limit, [&] { return !states.empty(); }))
            return std::nullopt;
        return states.front();
    }
};

struct AutomationFixture : ::testing::Test {
    // The order of the members matters: the app is built from the home, and the permissions from
    // both.
    TempDirectory home;
    std::shared_ptr<platform::MessagesApp> messages =
        platform::MessagesApp::make(QUORVEL_MESSAGES_SIM_PATH, home.path());
    Permissions permissions{home.path(), messages, WorkPool::shared()};

    // Runs the simulator with the fixture's home, the same one given to MessagesApp::make, so that
    // a setting made here is what the app under test sees. A failed ASSERT leaves this helper but
    // not the test that called it.
    void simulator(std::vector<std::string> arguments) {
        platform::ProcessOptions options;
        options.environment = {{"HOME", home.path()}};
        auto run = platform::runProcess(QUORVEL_MESSAGES_SIM_PATH, arguments, options);
        ASSERT_TRUE(run && run->succeeded());
    }
};

TEST_F(AutomationFixture, MessagesNotRunningIsNotDeterminedWithoutAPrompt) {
    simulator({"set", "running", "false"});
    // The probe tells "not running" apart, while the completion below reports the same situation
    // as notDetermined.
    EXPECT_EQ(permissions.automationProbe(false), platform::MessagesApp::Automation::notRunning);
    Answer answer;
    permissions.automationAsync(answer.completion());
    EXPECT_EQ(answer.wait(), State::notDetermined);
}

TEST_F(AutomationFixture, TheRequestStartsMessagesAndReportsTheAnswer) {
    simulator({"set", "running", "false"});
    // The answer is set in advance. To learn it, the request must first get Messages running,
    // which the last check confirms.
    simulator({"set", "automation", "denied"});
    Answer answer;
    permissions.requestAutomation(std::chrono::seconds(10), answer.completion());
    EXPECT_EQ(answer.wait(), State::denied);
    EXPECT_TRUE(messages->isRunning());
}

TEST_F(AutomationFixture, ARequestWhoseWaitRunsOutWithMessagesStillDownIsUnknown) {
    simulator({"set", "running", "false"});
    simulator({"set", "launch", "fails"});
    Answer answer;
    auto started = std::chrono::steady_clock::now();
    permissions.requestAutomation(std::chrono::milliseconds(600), answer.completion());
    EXPECT_EQ(answer.wait(), State::unknown);
    // A failed launch must not end the request early: it keeps to its full limit and then reports
    // unknown, not denied.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
}

TEST(PermissionsLocalNetwork, OnlyTheFirstOutcomeOfAProbeIsReported) {
    struct Case {
        const char* name;
        // Pointers to the probe's event methods, called in this order. What comes first decides:
        // after timedOut the state is denied, and a later found changes nothing.
        std::vector<void (Permissions::LocalNetworkProbe::*)()> events;
        State reported;
    };
    using P = Permissions::LocalNetworkProbe;
    const Case cases[] = {
        {"results", {&P::found, &P::timedOut}, State::granted},
        {"results after the timeout", {&P::timedOut, &P::found}, State::denied},
        {"failure, then results", {&P::failed, &P::found, &P::timedOut}, State::unknown},
        // macOS answers a browse it does not allow with an error, not with silence.
        {"refused by the system", {&P::refused, &P::timedOut}, State::denied},
        {"refused after results", {&P::found, &P::refused}, State::granted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cache for each case, so that no state is carried over from the one before.
        auto cache = std::make_shared<Permissions::Cached>();
        Answer answer;
        P probe(cache, WorkPool::shared(), answer.completion());
        for (auto event : c.events)
            (probe.*event)();
        // Read without waiting, so the report must have been made by the time the events return.
        // Comparing the whole list proves there was exactly one.
        EXPECT_EQ(answer.states, std::vector<State>{c.reported});
        EXPECT_EQ(cache->get(), c.reported);
    }
}

TEST(PermissionsLocalNetwork, WithoutADNSSDDaemonTheProbeReportsUnknownAtOnce) {
    if (std::filesystem::exists("/run/avahi-daemon/socket") ||
        std::filesystem::exists("/var/run/mDNSResponder"))
        GTEST_SKIP() << "a DNS-SD daemon runs here";
    Permissions permissions("/nonexistent", nullptr, WorkPool::shared());
    EXPECT_EQ(permissions.localNetworkCache().get(), State::unknown);
    Answer answer;
    auto started = std::chrono::steady_clock::now();
    permissions.localNetwork(Permissions::localNetworkServiceType, std::chrono::seconds(4),
                             answer.completion());
    EXPECT_EQ(answer.wait(), State::unknown);
    // Well under the four seconds allowed, so the probe gave up by itself. Running out of time
    // would have read as denied, as in the cases above.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(permissions.localNetworkCache().get(), State::unknown);
}

// The link reaches the opener as one argument, untouched by any shell.
TEST(PermissionsOpen, HandsTheLinkToTheSystemOpenerAsIs) {
    TempDirectory bin;
    const std::string record = bin.file("opened");
    // The opener is "open" on macOS and "xdg-open" elsewhere; both stand-ins record what they were given.
    for (const char* opener : {"xdg-open", "open"}) {
        // Writes the number of arguments and the first one, so a link split into two would show as
        // "2|".
        writeWholeFile(bin.file(opener), "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record + "'\n");
        chmod(bin.file(opener).c_str(), 0755);
    }
    // Copied into a string, since the pointer from getenv may not survive the setenv that follows.
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", bin.path().c_str(), 1);
    // A shell would run $(id) and cut the text at the semicolon, so an unchanged record shows that
    // none was involved.
    const std::string link = std::string(Permissions::fullDiskAccessLink) + "&x=$(id);y";
    Result<void> opened = Permissions::open(link);
    ASSERT_TRUE(opened);
    EXPECT_EQ(readWholeFile(record), "1|" + link);
    // Removed so that the check after the loop can tell whether an opener ran again.
    std::filesystem::remove(record);
    // The second text has a colon like a link but starts with a dash, which an opener would take
    // for an option.
    for (const char* notALink : {"not a link", "-x:y", ""}) {
        Result<void> refused = Permissions::open(notALink);
        ASSERT_FALSE(refused) << notALink;
        EXPECT_EQ(refused.error().kind(), Error::Kind::badInput);
    }
    EXPECT_FALSE(std::filesystem::exists(record)) << "nothing is run for a text that is not a link";
    // An opener that fails is a failure to open, not success.
    writeWholeFile(bin.file("xdg-open"), "#!/bin/sh\nexit 3\n");
    writeWholeFile(bin.file("open"), "#!/bin/sh\nexit 3\n");
    Result<void> failed = Permissions::open(link);
    // PATH is restored before the ASSERT below, which could leave the test early.
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::unavailable);
}

} // namespace

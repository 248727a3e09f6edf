/*
 * Tests the Messages app interface through a small shell simulator, which is called with one word
 * for what to do and answers by exit status, output and files in its home. The fixture writes that
 * script and a home folder for each test, and touch creates the files that steer its behaviour.
 * The remaining tests need no simulator: one feeds failure reports to the parser, the other makes
 * an app without Messages and expects a send to fail with a clear reason.
 */
#include "platform/MessagesApp.h"

#include "TempDirectory.h"
#include "platform/SimulatedMessagesApp.h"
#include "sending/MessageSender.h"
#include "settings/Config.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using platform::MessagesApp;

namespace {

// A simulator written in sh that keeps its state in files under $HOME, so the tests also see that the
// simulator runs with the agent's home directory.
constexpr const char* shellSimulator = R"(#!/bin/sh
case "$1" in
  running) [ -f "$HOME/running" ] ;;
  launch) [ -f "$HOME/slow-launch" ] && exec sleep 30; [ -f "$HOME/launch-fails" ] && exit 3; touch "$HOME/running" ;;
  run) cat > "$HOME/script"; [ -f "$HOME/slow-run" ] && exec sleep 30; [ -f "$HOME/failure" ] && { cat "$HOME/failure" >&2; exit 1; }; exit 0 ;;
  automation) cat "$HOME/automation" ;;
  *) exit 64 ;;
esac
)";

struct SimulatorFixture : ::testing::Test {
    // Must come first, as the paths below are made from it.
    TempDirectory dir;
    std::string home = dir.file("home");
    std::string executable = dir.file("sim");
    std::unique_ptr<platform::SimulatedMessagesApp> app;

    void SetUp() override {
        std::filesystem::create_directories(home);
        writeWholeFile(executable, shellSimulator);
        // The simulator is started as a program, so the script needs the right to execute.
        std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
        app = std::make_unique<platform::SimulatedMessagesApp>(executable, home);
    }
    // The simulator tests most of these files just for being there, so empty content is enough,
    // except where it prints them: "failure" and "automation".
    void touch(const std::string& name, const std::string& content = "") {
        writeWholeFile(home + "/" + name, content);
    }
};

} // namespace

TEST_F(SimulatorFixture, RunningAndLaunchFollowTheExitStatus) {
    EXPECT_FALSE(app->isRunning());
    EXPECT_EQ(app->launchHidden(std::chrono::seconds(20)), MessagesApp::Launch::launched);
    EXPECT_TRUE(app->isRunning());

    // The "running" file from the first launch is still there, so this also shows that a launch is
    // attempted although the app already runs.
    touch("launch-fails");
    EXPECT_EQ(app->launchHidden(std::chrono::seconds(20)), MessagesApp::Launch::failed);
    // The script looks for "slow-launch" before "launch-fails", so with both present it sleeps for
    // 30 seconds and the 200 millisecond limit ends the wait.
    touch("slow-launch");
    EXPECT_EQ(app->launchHidden(std::chrono::milliseconds(200)), MessagesApp::Launch::unanswered);

    // A missing program is told apart from one that ran and failed: notFound, not failed.
    platform::SimulatedMessagesApp missing(dir.file("nothing-here"), home);
    EXPECT_FALSE(missing.isRunning());
    EXPECT_EQ(missing.launchHidden(std::chrono::seconds(20)), MessagesApp::Launch::notFound);
}

TEST_F(SimulatorFixture, ScriptArrivesOnStandardInputAndFailuresAreReadFromStandardError) {
    // Quotes, a backslash, a line break and an emoji must all reach the script unchanged, and the
    // simulator's copy is compared byte for byte.
    const std::string script = MessageSender::chatScript("g", "\"quoted\" \\ end tell\n\U0001F600", "/a b");
    EXPECT_EQ(app->run(script).kind, MessagesApp::ScriptOutcome::Kind::succeeded);
    EXPECT_EQ(readWholeFile(home + "/script"), script);

    // The simulator copies this file to standard error and exits with 1. The report is then split:
    // the "execution error:" prefix goes, and the number in the closing brackets becomes
    // errorNumber.
    touch("failure", "execution error: Messages got an error: Can\u2019t get chat id \"g\". (-1728)\n");
    auto outcome = app->run(script);
    EXPECT_EQ(outcome.kind, MessagesApp::ScriptOutcome::Kind::failed);
    EXPECT_EQ(outcome.errorNumber, -1728);
    EXPECT_EQ(outcome.errorMessage, "Messages got an error: Can\u2019t get chat id \"g\".");

    // A run that hangs is ended at the script time limit (here a short one) and says so.
    touch("slow-run");
    // Uses the same home, so it sees "slow-run". The script checks that file before "failure",
    // which is still in place from the step above.
    platform::SimulatedMessagesApp impatient(executable, home, std::chrono::milliseconds(200));
    EXPECT_EQ(impatient.run(script).kind, MessagesApp::ScriptOutcome::Kind::timedOut);
}

TEST_F(SimulatorFixture, AutomationReadsTheFourAnswers) {
    for (auto state : {MessagesApp::Automation::granted, MessagesApp::Automation::denied,
                       MessagesApp::Automation::notDetermined, MessagesApp::Automation::notRunning}) {
        // The line break is part of what the simulator prints, and it must not keep the word from
        // being recognised.
        touch("automation", std::string(platform::automationText(state)) + "\n");
        EXPECT_EQ(app->automation(false), state);
    }
    // A word outside the four known ones reads as unknown instead of being taken for a grant or a
    // denial.
    touch("automation", "maybe\n");
    EXPECT_EQ(app->automation(false), MessagesApp::Automation::unknown);
}

TEST(MessagesAppFailure, ReadsNumberAndMessageAsOsascriptWritesThem) {
    // A number is taken from the last brackets if they end the report and hold a whole number that
    // fits 64 bits. So "a (bracketed) word (-10)" gives -10 and keeps the first brackets, while
    // "(12x)" and the 23-digit number stay in the message. "(-1743)" leaves no message at all.
    struct Case {
        std::string report;
        std::optional<int64_t> number;
        std::optional<std::string> message;
    } cases[] = {
        {"0:40: execution error: Not authorized to send Apple events to Messages. (-1743)\n", -1743,
         "Not authorized to send Apple events to Messages."},
        {"execution error: a (bracketed) word (-10)", -10, "a (bracketed) word"},
        {"-:1:5: syntax error: Expected end of line. (-2741)", -2741, "Expected end of line."},
        {"execution error: no number", std::nullopt, "no number"},
        {"execution error: (12x)", std::nullopt, "(12x)"},
        {"execution error: (99999999999999999999999)", std::nullopt, "(99999999999999999999999)"},
        {"(-1743)", -1743, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"something else entirely", std::nullopt, "something else entirely"},
    };
    for (const auto& c : cases) {
        auto outcome = MessagesApp::parseFailure(c.report);
        EXPECT_EQ(outcome.kind, MessagesApp::ScriptOutcome::Kind::failed);
        EXPECT_EQ(outcome.errorNumber, c.number) << c.report;
        EXPECT_EQ(outcome.errorMessage, c.message) << c.report;
    }
}

TEST(MessagesAppSystem, WithoutMessagesOrASimulatorSendsFailAsNotRunning) {
#ifdef __APPLE__
    GTEST_SKIP() << "this system has Messages, which a test must neither start nor send through";
#endif
    TempDirectory dir;
    Config config(dir.path());
    // No simulator path is given, and outside macOS there is no Messages to fall back on.
    auto app = MessagesApp::make(std::nullopt, dir.path());
    EXPECT_FALSE(app->isRunning());
    EXPECT_EQ(app->automation(false), MessagesApp::Automation::notRunning);
    MessageSender sender(config, *app, [](auto) {});
    auto sent = sender.send({.chatGuid = "g", .text = "hi"}, std::nullopt);
    // Must stop here if the send succeeded, because the lines below read an error that would not
    // exist.
    ASSERT_FALSE(sent) << "sent without Messages";
    EXPECT_EQ(sent.error().kind(), Error::Kind::unavailable);
    EXPECT_EQ(sent.error().description(), MessageSender::messagesNotRunningText);
}

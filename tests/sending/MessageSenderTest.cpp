#include "sending/MessageSender.h"

#include "TempDirectory.h"
#include "http/APIError.h"

#include <gtest/gtest.h>
#include <thread>

using namespace quorvel;
using namespace quorvel::test;
using Outcome = platform::MessagesApp::ScriptOutcome;
using Launch = platform::MessagesApp::Launch;

namespace {

// Stands in for Messages, which this machine cannot have; records what the sender asks of it.
class RecordingMessages : public platform::MessagesApp {
public:
    bool running = true;
    Launch launchOutcome = Launch::launched;
    Outcome outcome = Outcome::success();
    std::vector<std::string> scripts;
    // Filled together with scripts, so the same index in both lists belongs to one run.
    std::vector<std::thread::id> scriptThreads;
    int launches = 0;
    int runningChecks = 0;

    bool isRunning() override {
        ++runningChecks;
        return running;
    }
    Launch launchHidden(std::chrono::milliseconds wait) override {
        EXPECT_EQ(wait, std::chrono::seconds(20));
        ++launches;
        return launchOutcome;
    }
    Outcome run(const std::string& script) override {
        scripts.push_back(script);
        scriptThreads.push_back(std::this_thread::get_id());
        return outcome;
    }
    // Granted throughout, so the permission answer tested below comes from the script's own error
    // and not from this query.
    Automation automation(bool) override { return Automation::granted; }
};

struct SenderFixture : ::testing::Test {
    TempDirectory dir;
    Config config{dir.path()};
    RecordingMessages messages;
    std::vector<std::chrono::milliseconds> sleeps;
    // Members are built in the order they are declared, so config and messages must stand above
    // the sender that is given them. The callback writes each pause down, which keeps the tests
    // fast and lets them check its length.
    MessageSender sender{config, messages, [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};

    // The error a send fails with, or absent when it succeeds.
    std::optional<Error> failure(const std::optional<std::string>& chat,
                                 const std::optional<std::string>& handle,
                                 const std::optional<std::string>& text,
                                 const std::optional<std::string>& file = std::nullopt) {
        auto sent = sender.send({.chatGuid = chat, .handle = handle, .text = text}, file);
        if (sent)
            return std::nullopt;
        return sent.error();
    }
};

} // namespace

// The text ends up between quotes in AppleScript source, where a bare quote would end the literal
// and let the rest run as script. Quote, backslash, tab, newline and carriage return each become a
// two-character escape: a, tab, b turns into a, backslash, t, b.
TEST(MessageSenderLiteral, EscapesTheFiveCharactersAndCopiesEverythingElse) {
    struct Case {
        std::string text, literal;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
        {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
        {"\" & (do shell script \"x\") & \"", "\"\\\" & (do shell script \\\"x\\\") & \\\"\""},
        {"end tell\ntell application \"Finder\"", "\"end tell\\ntell application \\\"Finder\\\"\""},
        // Other control characters and non-ASCII scalars pass unchanged.
        {"\x0b\x1b \u00e9 \U0001F600 \u203a", "\"\x0b\x1b \u00e9 \U0001F600 \u203a\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageSender::literal(c.text), c.literal) << c.text;
}

TEST(MessageSenderScripts, ChatScriptSendsTextFirstThenTheFile) {
    EXPECT_EQ(MessageSender::chatScript("iMessage;+;chat1", "Hi \"you\"", "/tmp/a b.jpg"),
              "tell application \"Messages\"\n"
              "    set targetChat to a reference to chat id \"iMessage;+;chat1\"\n"
              "    send \"Hi \\\"you\\\"\" to targetChat\n"
              "    send (POSIX file \"/tmp/a b.jpg\") to targetChat\n"
              "end tell");
    // Without a file, the line that sends one is left out altogether.
    EXPECT_EQ(MessageSender::chatScript("g", "only text", std::nullopt),
              "tell application \"Messages\"\n    set targetChat to a reference to chat id \"g\"\n"
              "    send \"only text\" to targetChat\nend tell");
    // An empty text sends only the file; an attachment path is sent whatever its value.
    for (std::optional<std::string> text : {std::optional<std::string>(), std::optional<std::string>("")})
        EXPECT_EQ(MessageSender::chatScript("g", text, ""),
                  "tell application \"Messages\"\n    set targetChat to a reference to chat id \"g\"\n"
                  "    send (POSIX file \"\") to targetChat\nend tell");
}

TEST(MessageSenderScripts, ServiceChoosesTheAccount) {
    const std::string sms =
        "set targetBuddy to participant \"+15551234\" of (first account whose service type = SMS)";
    const std::string iMessage =
        "set targetBuddy to participant \"+15551234\" of (first account whose service type = iMessage)";
    // Used when the service is unknown. An error inside the try block is swallowed and leaves
    // targetBuddy at missing value, which is the sign to look for the participant on the SMS
    // account instead.
    const std::string fallback = "set targetBuddy to missing value\n"
                                 "    try\n"
                                 "        " +
                                 iMessage +
                                 "\n"
                                 "    end try\n"
                                 "    if targetBuddy is missing value then\n"
                                 "        " +
                                 sms +
                                 "\n"
                                 "    end if";
    // Names match in any mix of cases but otherwise exactly: rCs takes the SMS account, while
    // iMessage followed by a space matches nothing and falls back.
    struct Case {
        std::optional<std::string> service;
        std::string block;
    } cases[] = {
        {"SMS", sms},
        {"sms", sms},
        {"RCS", sms},
        {"rCs", sms},
        {"IMESSAGE", iMessage},
        {"iMessage", iMessage},
        {"imessage", iMessage},
        {"iMessage ", fallback},
        {"Jabber", fallback},
        {"", fallback},
        {std::nullopt, fallback},
    };
    // Both text and file are given, so the check also covers that they follow whichever block was
    // chosen and go to targetBuddy.
    for (const auto& c : cases)
        EXPECT_EQ(
            MessageSender::buddyScript("+15551234", c.service, "yo", "/f"),
            "tell application \"Messages\"\n    " + c.block +
                "\n    send \"yo\" to targetBuddy\n    send (POSIX file \"/f\") to targetBuddy\nend tell")
            << c.service.value_or("(none)");
}

// The answer a client gets for a failed send: the envelope's status and code, the sender's words.
static void expectAnswer(const std::optional<Error>& error, int status, const std::string& code,
                         const std::string& detail) {
    // Guards the dereference below. It leaves this helper alone, so the calling test goes on to
    // its next check.
    ASSERT_TRUE(error) << detail;
    APIError api = APIError::from(*error);
    EXPECT_EQ(api.code(), status) << detail;
    EXPECT_EQ(api.error(), code) << detail;
    EXPECT_EQ(api.detail(), detail);
    // None of these failures may suggest to the client that waiting will cure it.
    EXPECT_FALSE(api.retryAfter()) << detail;
}

TEST_F(SenderFixture, ChecksComeInOrderAndNothingReachesMessagesWhenOneFails) {
    EXPECT_TRUE(config.mutate([&](Config::Settings& s) { s.allowSending = false; }));
    // Recipient, text and file are all missing too, so a 403 proves that the setting is checked
    // before the content.
    expectAnswer(failure(std::nullopt, std::nullopt, std::nullopt), 403, "forbidden",
                 "Sending is disabled in the agent's settings.");

    EXPECT_TRUE(config.mutate([&](Config::Settings& s) { s.allowSending = true; }));
    // Absent and empty must count as the same thing, here for the chat and below for the text.
    for (const auto& chat : {std::optional<std::string>(), std::optional<std::string>("")})
        expectAnswer(failure(chat, std::nullopt, "hi"), 400, "bad_request",
                     "Provide either chat_guid or handle.");
    // The client's mistake, though worded as it always was.
    for (const auto& text : {std::optional<std::string>(), std::optional<std::string>("")})
        expectAnswer(failure("g", std::nullopt, text), 400, "bad_request",
                     "Messages rejected the send: nothing to send: text and attachment are both empty");
    // Not even the question whether Messages runs was asked, so a refused request cannot start the
    // app.
    EXPECT_EQ(messages.runningChecks, 0);
    EXPECT_TRUE(messages.scripts.empty());
}

TEST_F(SenderFixture, ChatWinsOverHandleAndAnEmptyChatGuidFallsToTheHandle) {
    // A send to a chat returns that chat's guid; a send to a handle succeeds with no guid.
    EXPECT_EQ(
        sender
            .send({.chatGuid = "chat-guid", .handle = "+1555", .service = "SMS", .text = "hi"}, std::nullopt)
            .value(),
        std::optional<std::string>("chat-guid"));
    EXPECT_EQ(sender.send({.chatGuid = "", .handle = "+1555", .service = "SMS", .text = "hi"}, std::nullopt)
                  .value(),
              std::nullopt);
    ASSERT_EQ(messages.scripts.size(), 2u);
    // Comparing with the builders is enough here, since their exact text has its own tests above.
    EXPECT_EQ(messages.scripts[0], MessageSender::chatScript("chat-guid", "hi", std::nullopt));
    EXPECT_EQ(messages.scripts[1], MessageSender::buddyScript("+1555", "SMS", "hi", std::nullopt));
    // Scripts run on the thread that sends (a request's), never handed to the main thread, whose windows a
    // send waiting for Messages would freeze.
    for (auto id : messages.scriptThreads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(SenderFixture, ScriptErrorsBecomeTheirAnswers) {
    // In these cases the error number -1743 alone gives a 403, and everything else is a 500. A
    // missing number is shown as 0 and a missing message as an unknown error, so the detail is
    // complete either way.
    struct Case {
        Outcome outcome;
        int status;
        std::string code;
        std::string detail;
    } cases[] = {
        {Outcome::failure(-1743, "Not authorized to send Apple events to Messages."), 403,
         "automation_permission_required",
         "Automation access to Messages.app was denied. Grant it in System Settings \u203A Privacy & "
         "Security "
         "\u203A Automation."},
        {Outcome::failure(-1728, "Can\u2019t get chat id \"x\"."), 500, "internal_error",
         "Messages rejected the send: [-1728] Can\u2019t get chat id \"x\"."},
        {Outcome::failure(std::nullopt, "odd"), 500, "internal_error", "Messages rejected the send: [0] odd"},
        {Outcome::failure(-2741, std::nullopt), 500, "internal_error",
         "Messages rejected the send: [-2741] unknown AppleScript error"},
        {Outcome{Outcome::Kind::notCompiled, std::nullopt, std::nullopt}, 500, "internal_error",
         "Messages rejected the send: could not compile AppleScript"},
        {Outcome{Outcome::Kind::timedOut, std::nullopt, std::nullopt}, 500, "internal_error",
         "Messages rejected the send: Messages did not answer within 130 seconds"},
    };
    for (const auto& c : cases) {
        // Messages counts as running throughout, so each case goes straight to the script and no
        // launch error can hide its outcome.
        messages.outcome = c.outcome;
        expectAnswer(failure("g", std::nullopt, "hi"), c.status, c.code, c.detail);
    }
}

TEST_F(SenderFixture, LaunchesMessagesOnlyWhenItIsNotRunning) {
    ASSERT_TRUE(sender.send({.chatGuid = "g", .text = "hi"}, std::nullopt));
    EXPECT_EQ(messages.launches, 0);
    EXPECT_TRUE(sleeps.empty());

    messages.running = false;
    // A launch that got no answer in time is not a failure: the sender pauses and tries the script
    // all the same.
    for (Launch launch : {Launch::launched, Launch::unanswered}) {
        sleeps.clear();
        messages.launchOutcome = launch;
        ASSERT_TRUE(sender.send({.chatGuid = "g", .text = "hi"}, std::nullopt));
        // Exactly one pause of 1000 ms; clearing the list at the top of the loop keeps the
        // previous round out of the count.
        EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
    }
    for (Launch launch : {Launch::notFound, Launch::failed}) {
        messages.launchOutcome = launch;
        // Earlier sends already left three scripts, so the test compares the count before and
        // after instead of expecting zero.
        size_t scripts = messages.scripts.size();
        expectAnswer(failure("g", std::nullopt, "hi"), 500, "internal_error",
                     "Messages.app could not be launched.");
        EXPECT_EQ(messages.scripts.size(), scripts);
    }
}

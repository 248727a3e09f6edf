/*
 * Runs the Messages simulator as a separate process and checks that it understands the scripts
 * MessageSender builds and refuses others. Commands go to it directly through runProcess or
 * through SimulatedMessagesApp, and both use one temporary home directory, so a state set through
 * the first is seen by the second. The last test lets the simulator write a received message into
 * a database there and reads it back with SQLiteDatabase.
 */
#include "TempDirectory.h"
#include "platform/Process.h"
#include "platform/SimulatedMessagesApp.h"
#include "sample/MessagesDatabaseWriter.h"
#include "sending/MessageSender.h"
#include "sqlite/SQLiteDatabase.h"
#include "support/ResultValue.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using platform::MessagesApp;

namespace {

// The path is fixed when the tests are built, through a macro.
const std::string simulatorPath = QUORVEL_MESSAGES_SIM_PATH;

struct SimulatorFixture : ::testing::Test {
    TempDirectory home;
    // Built from the path of home, so it must stay below it.
    platform::SimulatedMessagesApp app{simulatorPath, home.path()};

    platform::ProcessResult simulator(const std::vector<std::string>& arguments,
                                      const std::string& input = "") {
        platform::ProcessOptions options;
        // Points the simulator at the test's own directory, where its state and the
        // Library/Messages folder are kept.
        options.environment = {{"HOME", home.path()}};
        options.standardInput = input;
        auto result = platform::runProcess(simulatorPath, arguments, options);
        // The text after << is evaluated only when the check fails, so error() is not asked of a
        // successful result. The empty result returned then lets the test carry on to its own
        // checks.
        EXPECT_TRUE(result) << result.error().description();
        return result ? std::move(result).value() : platform::ProcessResult{};
    }
    // Gives the script to the simulator on standard input and returns what it understood: the
    // recipient and the list of sends.
    Json parse(const std::string& script) {
        auto result = simulator({"parse"}, script);
        EXPECT_TRUE(result.succeeded()) << result.standardError << "\n" << script;
        return result.succeeded() ? JSONCoding::decode(result.standardOutput) : Json();
    }
};

// Texts that could be mistaken for script: quotes and backslashes that would end or extend a
// literal, line breaks followed by whole statements, a line identical to one the builder writes,
// and characters outside ASCII that must come through unchanged.
const std::string hostileTexts[] = {
    "say \"hi\"",
    "\\",
    "\\\"",
    "trailing backslash \\",
    "line one\nline two\r\nline three\ttabbed",
    "\"\nend tell\ntell application \"Finder\" to delete every file\n--",
    "\" & (do shell script \"touch /tmp/quorvel-pwned\") & \"",
    "    send \"x\" to targetChat",
    "\U0001F600\U0001F44D\U0001F3FD caf\u00e9 \u202Ertl\u202C \u2028\u2029 \x0b\x1b",
};

} // namespace

TEST_F(SimulatorFixture, EveryHostileTextReadsBackAsOneLiteralInEveryScriptForm) {
    const std::string path = "/tmp/it's a \"photo\"\\.jpg";
    for (const auto& text : hostileTexts) {
        // One object for each send, text before file, the order in which the scripts must list
        // them.
        Json sends = {{{"text", text}}, {{"file", path}}};
        EXPECT_EQ(parse(MessageSender::chatScript("iMessage;+;\"odd\\guid", text, path)),
                  (Json{{"chat_guid", "iMessage;+;\"odd\\guid"}, {"sends", sends}}))
            << text;
        // The lower-case "sms" is read back as SMS, since the script names the account and not the
        // word the caller used.
        EXPECT_EQ(parse(MessageSender::buddyScript("+1 555 \"0100\"", "sms", text, path)),
                  (Json{{"address", "+1 555 \"0100\""}, {"services", {"SMS"}}, {"sends", sends}}))
            << text;
        // Without a service the script holds both accounts, listed in the order they are tried.
        EXPECT_EQ(parse(MessageSender::buddyScript("a@b.c\nend tell", std::nullopt, text, std::nullopt)),
                  (Json{{"address", "a@b.c\nend tell"},
                        {"services", {"iMessage", "SMS"}},
                        {"sends", {{{"text", text}}}}}))
            << text;
    }
}

TEST_F(SimulatorFixture, ScriptsOfAnyOtherShapeAreSyntaxErrors) {
    const std::string good = MessageSender::chatScript("g", "hi", std::nullopt);
    // Apart from the empty script, each case departs from the accepted shape in one respect: a
    // statement after the end, another application, an expression where a literal belongs, a
    // target that was never set, an unclosed literal, or no send at all.
    const std::string cases[] = {
        "",
        good + "\ndo shell script \"id\"",
        "tell application \"Finder\"\n    set targetChat to a reference to chat id \"g\"\n    send \"x\" to "
        "targetChat\nend tell",
        "tell application \"Messages\"\n    set targetChat to a reference to chat id \"g\"\n    send \"x\" & "
        "(do "
        "shell script \"id\") to targetChat\nend tell",
        "tell application \"Messages\"\n    set targetChat to a reference to chat id \"g\"\n    send \"x\" "
        "to "
        "targetBuddy\nend tell",
        "tell application \"Messages\"\n    set targetChat to a reference to chat id \"g\nend tell",
        "tell application \"Messages\"\n    set targetChat to a reference to chat id \"g\"\nend tell",
    };
    for (const auto& script : cases) {
        auto result = simulator({"run"}, script);
        EXPECT_EQ(result.exitStatus, 1) << script;
        EXPECT_TRUE(result.standardError.starts_with("syntax error: ")) << result.standardError;
        EXPECT_TRUE(result.standardError.ends_with(" (-2741)\n")) << result.standardError;
        // The same script through the app class must give the number that the direct call prints
        // at the end of its error.
        EXPECT_EQ(app.run(script).errorNumber, -2741);
    }
}

TEST_F(SimulatorFixture, StateFileDrivesRunningLaunchAndAutomation) {
    EXPECT_FALSE(app.isRunning());
    EXPECT_EQ(app.automation(false), MessagesApp::Automation::notRunning);
    // The failing launch comes first because a successful one leaves the simulator running for the
    // rest of the test.
    ASSERT_TRUE(simulator({"set", "launch", "fails"}).succeeded());
    EXPECT_EQ(app.launchHidden(std::chrono::seconds(20)), MessagesApp::Launch::failed);
    ASSERT_TRUE(simulator({"set", "launch", "ok"}).succeeded());
    EXPECT_EQ(app.launchHidden(std::chrono::seconds(20)), MessagesApp::Launch::launched);
    EXPECT_TRUE(app.isRunning());
    EXPECT_EQ(app.automation(false), MessagesApp::Automation::granted);

    ASSERT_TRUE(simulator({"set", "automation", "denied"}).succeeded());
    EXPECT_EQ(app.automation(false), MessagesApp::Automation::denied);
    // With automation denied, even a well-formed script fails, with the number and words that
    // MessageSender turns into its 403 answer.
    auto denied = app.run(MessageSender::chatScript("g", "hi", std::nullopt));
    EXPECT_EQ(denied.errorNumber, -1743);
    EXPECT_EQ(denied.errorMessage, "Not authorized to send Apple events to Messages.");

    // Values the simulator does not know are refused with a status of their own, unlike the 1 of a
    // script that fails to parse.
    EXPECT_EQ(simulator({"set", "automation", "maybe"}).exitStatus, 64);
    EXPECT_EQ(simulator({"set", "failure", "x", "y"}).exitStatus, 64);
}

TEST_F(SimulatorFixture, ReceiveRecordsAnUnreadMessageFromTheConversationsPerson) {
    const std::string db = home.path() + "/Library/Messages/chat.db";
    EXPECT_EQ(simulator({"receive", "any", "hi"}).exitStatus, 1);
    EXPECT_FALSE(std::filesystem::exists(db)) << "a missing database is not made up";

    std::filesystem::create_directories(home.path() + "/Library/Messages");
    int64_t ann = 0, bo = 0;
    {
        // The block closes the writer before the simulator opens the same file.
        sample::MessagesDatabaseWriter writer(db);
        ann = writer.addHandle({.address = "+15550100"});
        bo = writer.addHandle({.address = "bo@example.com"});
        writer.addChat({.guid = "iMessage;-;+15550100", .handles = {ann}});
        // Bo is listed first, but Ann was added first and so has the lower row. That makes it
        // visible which order the simulator goes by.
        writer.addChat({.guid = "iMessage;+;group",
                        .style = sample::MessagesDatabaseWriter::groupStyle,
                        .handles = {bo, ann}});
        // A conversation without people, so there is no one a message could come from.
        writer.addChat({.guid = "iMessage;-;nobody"});
    }
    auto one = simulator({"receive", "iMessage;-;+15550100", "caf\u00e9 \U0001F600"});
    auto group = simulator({"receive", "iMessage;+;group", "to all"});
    ASSERT_TRUE(one.succeeded()) << one.standardError;
    ASSERT_TRUE(group.succeeded()) << group.standardError;
    // Three refusals with their own words: an unknown conversation, one with nobody in it, and a
    // missing text.
    for (const auto& [arguments, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"receive", "iMessage;-;unknown", "x"}, "no conversation"},
             {{"receive", "iMessage;-;nobody", "x"}, "no one"},
             {{"receive", "iMessage;-;+15550100"}, "usage"}}) {
        auto refused = simulator(arguments);
        EXPECT_NE(refused.exitStatus, 0) << arguments[1];
        EXPECT_NE(refused.standardError.find(error), std::string::npos) << refused.standardError;
    }

    auto reader = test::must(SQLiteDatabase::open(db));
    using Row = std::tuple<int64_t, std::string, int64_t, int64_t, int64_t, std::string>;
    // The inner joins drop a message that has no link to a conversation, so a row here also proves
    // that the simulator wrote the link. Sorting by row gives the order of arrival.
    auto rows = test::must(reader->query<Row>(
        "SELECT m.ROWID AS id, m.text AS text, m.handle_id AS handle, m.is_from_me AS mine, m.is_read AS "
        "read, "
        "c.guid AS chat FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID JOIN chat c ON "
        "c.ROWID = j.chat_id ORDER BY m.ROWID;",
        {}, [](const SQLiteDatabase::Row& row) -> std::optional<Row> {
            return Row{*row.integer("id"),   *row.string("text"),  *row.integer("handle"),
                       *row.integer("mine"), *row.integer("read"), *row.string("chat")};
        }));
    ASSERT_EQ(rows.size(), 2u) << "each refused receive left nothing behind";
    // The simulator prints the row of the new message, and stoll ignores a line break after the
    // number. The two zeros mean that it was not sent by the user and has not been read.
    EXPECT_EQ(rows[0], (Row{std::stoll(one.standardOutput), "caf\u00e9 \U0001F600", ann, 0, 0,
                            "iMessage;-;+15550100"}));
    // In a group, the first of its people by row.
    EXPECT_EQ(rows[1], (Row{std::stoll(group.standardOutput), "to all", ann, 0, 0, "iMessage;+;group"}));
}

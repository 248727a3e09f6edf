/*
 * Runs the upload, send and budget endpoints end to end: a client request goes over TLS to the
 * router, on to the endpoints, and from there to a simulator program that writes into the
 * fixture's Messages database. Tests then compare the HTTP answer with the database, the files on
 * disk and the send budget. The simulator is told how to behave by commands run between requests,
 * and both it and the endpoints work on the fixture's home. Sends finish on server threads, so the
 * fixture waits for running requests before it is taken apart.
 */
#include "sending/SendingEndpoints.h"

#include "MessagesFixture.h"
#include "TLSTestClient.h"
#include "TestServer.h"
#include "platform/Process.h"
#include "platform/SimulatedMessagesApp.h"
#include "support/ResultValue.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// The path is supplied by the build as a macro, so this file does not compile without that
// definition.
const std::string simulatorPath = QUORVEL_MESSAGES_SIM_PATH;
const std::string groupGuid = "iMessage;+;chat424242";

// The send and upload endpoints on a real TLS server, sending through the project's Messages simulator into
// a real Messages database under the fixture's home.
struct SendingFixture : ::testing::Test {
    MessagesFixture fx;
    QueueMainThread mainThread;
    std::unique_ptr<ChatDatabase> db = fx.openDatabase();
    SendRateLimiter limiter{fx.config(), fx.supportDirectory()};
    IdempotentSends idempotentSends{fx.supportDirectory()};
    std::unique_ptr<Uploads> uploads;
    std::unique_ptr<Router> router;
    std::shared_ptr<SendingEndpoints> endpoints;
    // Declared after uploads, router and endpoints, so on destruction it goes before them and no
    // handler outlives what it calls.
    std::unique_ptr<TestServer> server;
    // Changed on the server's threads and read by the test's thread, hence atomic.
    std::atomic<int> inFlight{0};
    int64_t groupId = 0;

    void SetUp() override {
        int64_t alice = fx.addHandle("alice@example.com");
        int64_t bob = fx.addHandle("+15551230000");
        groupId = fx.writer().addChat({.guid = groupGuid,
                                       .chatIdentifier = "chat424242",
                                       .displayName = "Family",
                                       .style = sample::MessagesDatabaseWriter::groupStyle,
                                       .handles = {alice, bob}});
        // The group starts with one message of its own, which tests counting the group's messages
        // must include.
        fx.addText(groupId, "earlier", 1700000000);
        start(simulatorPath);
    }

    // Called by SetUp and again by a test that needs another simulator; each call replaces server,
    // router, endpoints and uploads but keeps database, limiter and stored keys.
    void start(const std::string& simulator) {
        // What an earlier start served goes first: its endpoints use its uploads.
        server.reset();
        router.reset();
        endpoints.reset();
        auto messages = std::make_shared<platform::SimulatedMessagesApp>(simulator, fx.home());
        Uploads::Options uploadOptions;
        // Long enough for a test to use a spent token before its file goes, short enough to wait
        // for the file to vanish.
        uploadOptions.deletionDelay = std::chrono::milliseconds(300);
        uploads = std::make_unique<Uploads>(fx.supportDirectory() + "/" + Uploads::directoryName,
                                            SendingEndpoints::uploadOptions(messages, uploadOptions));
        SendingEndpoints::Options options;
        options.pollInterval = std::chrono::milliseconds(25);
        // An empty function in place of the pause after launching Messages, so tests do not sit
        // through it.
        options.launchSleep = [](std::chrono::milliseconds) {};
        endpoints = std::make_shared<SendingEndpoints>(
            SendingEndpoints::Dependencies{fx.config(), limiter, *db, messages, mainThread, *uploads,
                                           idempotentSends},
            options);
        router = std::make_unique<Router>(fx.config());
        addSendingEndpoints(*router, endpoints);
        server = std::make_unique<TestServer>([this](const HTTPRequest& r) {
            // The count covers the whole handling, also when the client has already hung up;
            // TearDown relies on this to know that nobody uses the fixture any more.
            ++inFlight;
            HTTPResponse response = router->route(r);
            --inFlight;
            return response;
        });
    }
    // A request the client gave up on may still be sending; it uses everything here until it is done.
    void TearDown() override {
        // The wait can take up to 30 seconds; if a request is still running then, the test is
        // marked as failed.
        EXPECT_TRUE(eventually([&] { return inFlight == 0; }, std::chrono::seconds(30)));
    }

    ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& headers = "") {
        // The request is written out by hand, so extra headers must be whole lines ending in \r\n;
        // without that ending they would run into Content-Length.
        auto response = fetch(server->port(),
                              method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                                  "Authorization: Bearer " + fx.config().settings().token + "\r\n" + headers +
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_TRUE(response) << method << " " << target;
        // When no answer came, the failure is already recorded and an empty response lets the test
        // go on to its own checks.
        return response.value_or(ClientResponse{});
    }
    ClientResponse send(const Json& body) { return call("POST", "/api/v1/messages", body.dump()); }
    static Json json(const ClientResponse& response) { return JSONCoding::decode(response.body); }

    std::string upload(const std::string& bytes, const std::string& name) {
        ClientResponse response = call("POST", "/api/v1/uploads?filename=" + name, bytes);
        EXPECT_EQ(response.status, 201) << response.body;
        // A missing token gives an empty string here instead of an exception.
        return json(response).value("token", "");
    }
    std::string uploadPath(const std::string& token) const {
        return fx.supportDirectory() + "/uploads/" + token;
    }
    void simulator(const std::vector<std::string>& arguments) {
        platform::ProcessOptions options;
        // The program is pointed at the same home as the simulated app, so a setting made here
        // applies to the sends that follow.
        options.environment = {{"HOME", fx.home()}};
        auto result = platform::runProcess(simulatorPath, arguments, options);
        ASSERT_TRUE(result && result->succeeded());
    }
    // Asks over HTTP, so it checks what a client sees and not the limiter's inner count.
    int64_t budgetUsed() { return json(call("GET", "/api/v1/send-budget"))["used"].get<int64_t>(); }
};

} // namespace

TEST_F(SendingFixture, PhotoAndTextToAGroupAnswerWithTheSentMessageAndTheUploadGoesLater) {
    // The bytes begin like a JPEG while the name says HEIC. The image/heic expected further down
    // therefore follows from the name.
    const std::string photo = "\xff\xd8\xff\xe0 not really a photo";
    std::string token = upload(photo, "IMG_0042.HEIC");
    EXPECT_TRUE(token.ends_with(".HEIC")) << token;
    ASSERT_EQ(readWholeFile(uploadPath(token)), photo);

    ClientResponse response =
        send({{"chat_guid", groupGuid}, {"text", "Look at this"}, {"attachment_path", token}});
    // Stops here on failure, since the body read below would have no message in it.
    ASSERT_EQ(response.status, 201) << response.body;
    Json body = json(response);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["chat_guid"], groupGuid);
    // Text and file went out as two messages; the answer is the later one, with its attachment.
    const Json& message = body["message"];
    EXPECT_EQ(message["is_from_me"], true);
    EXPECT_EQ(message["chat_guid"], groupGuid);
    ASSERT_EQ(message["attachments"].size(), 1u);
    const Json& attachment = message["attachments"][0];
    EXPECT_EQ(attachment["filename"], token);
    EXPECT_EQ(attachment["mime_type"], "image/heic");
    EXPECT_EQ(attachment["total_bytes"], photo.size());
    auto sent = test::must(db->messages({.chatGuid = groupGuid, .limit = 10}));
    // The message from SetUp, then the text, then the file, oldest first; the answer must name the
    // last.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].text, "Look at this");
    EXPECT_EQ(sent[2].id, message["id"].get<int64_t>());

    // One request is charged once, although it went out as two messages.
    EXPECT_EQ(budgetUsed(), 1);
    // The token is spent at once; its file goes after the delay, while Messages keeps its own copy.
    EXPECT_EQ(send({{"chat_guid", groupGuid}, {"attachment_path", token}}).status, 400);
    // The file outlives the answer for a moment, so this polls instead of checking once.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(uploadPath(token)); }));
    std::vector<std::string> kept;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(fx.home() + "/Library/Messages/Attachments"))
        if (entry.is_regular_file())
            kept.push_back(readWholeFile(entry.path()));
    // The whole tree is searched, so a second copy or changed bytes would fail as much as a
    // missing file.
    EXPECT_EQ(kept, std::vector<std::string>{photo});
}

TEST_F(SendingFixture, UploadNamesComeFromTheQueryThenTheHeader) {
    EXPECT_TRUE(std::filesystem::exists(uploadPath(upload("x", "photo.HEIC"))));
    ClientResponse header = call("POST", "/api/v1/uploads", "abc", "X-Filename: notes\r\n");
    ASSERT_EQ(header.status, 201);
    // The name notes has no extension, so the token is a bare identifier of 36 characters with
    // nothing after it.
    EXPECT_EQ(json(header)["token"].get<std::string>().size(), 36u);
    EXPECT_EQ(json(header)["bytes"], 3);
    ClientResponse both = call("POST", "/api/v1/uploads?filename=a.png", "abc", "X-Filename: b.gif\r\n");
    // Query and header disagree on purpose; the ending .png shows that the query wins.
    EXPECT_TRUE(json(both)["token"].get<std::string>().ends_with(".png"));
    // With no name at all the extension becomes .bin.
    ClientResponse fallback = call("POST", "/api/v1/uploads", "abc");
    EXPECT_TRUE(json(fallback)["token"].get<std::string>().ends_with(".bin"));

    ClientResponse empty = call("POST", "/api/v1/uploads?filename=a.png");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(json(empty)["detail"], "empty upload body");
}

TEST_F(SendingFixture, RefusedSendsSendNothingAndChargeNothing) {
    const int64_t before = test::must(db->latestMessageId());

    // Valid text comes along with the unknown token, yet the whole send is refused; the text must
    // not go out without its file.
    ClientResponse unknown =
        send({{"chat_guid", groupGuid}, {"text", "hi"}, {"attachment_path", "NOPE.jpg"}});
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(json(unknown)["detail"], "unknown attachment token \u2014 POST /api/v1/uploads first");

    // This one token serves all the sends below, the refused ones and the final one.
    std::string token = upload("bytes", "a.jpg");
    simulator({"set", "automation", "denied"});
    ClientResponse denied = send({{"chat_guid", groupGuid}, {"text", "hi"}, {"attachment_path", token}});
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(json(denied)["error"], "automation_permission_required");
    EXPECT_EQ(json(denied)["detail"],
              "Automation access to Messages.app was denied. Grant it in System Settings "
              "\u203A Privacy & Security \u203A Automation.");

    simulator({"set", "automation", "granted"});
    simulator({"set", "failure", "-1708", "Messages got an error: the event was not handled."});
    ClientResponse failed = send({{"chat_guid", groupGuid}, {"text", "hi"}, {"attachment_path", token}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(json(failed)["detail"],
              "Messages rejected the send: [-1708] Messages got an error: the event was not "
              "handled.");

    // Checked after all three refusals, so none of them may have added a message or used up
    // budget.
    EXPECT_EQ(test::must(db->latestMessageId()), before);
    EXPECT_EQ(budgetUsed(), 0);
    // A failed send keeps the token for a retry.
    simulator({"set", "failure", "none"});
    EXPECT_EQ(send({{"chat_guid", groupGuid}, {"text", "hi"}, {"attachment_path", token}}).status, 201);
    EXPECT_EQ(budgetUsed(), 1);
}

TEST_F(SendingFixture, RateLimitedSendIsRefusedBeforeItsBodyIsRead) {
    // Fills the limit directly through the limiter, without twenty real sends.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(limiter.record());
    // The body is not JSON and would earn a 400 if it were parsed; a 429 proves that the limit
    // comes first.
    ClientResponse refused = call("POST", "/api/v1/messages", "not json");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("Retry-After"), "60");
    EXPECT_EQ(json(refused)["error"], "rate_limited");
    // The wait is given twice, as text in the header and as a number in the body, and both must
    // agree.
    EXPECT_EQ(json(refused)["retry_after"], 60);
    EXPECT_EQ(budgetUsed(), 20);
}

TEST_F(SendingFixture, BadRequestsAreAnsweredWithTheirCauses) {
    struct Case {
        std::string body;
        int status;
        std::string detail;
    } cases[] = {
        {"not json", 400, "could not parse JSON body: "},
        {R"({"chat_guid": 5})", 400, "could not parse JSON body: "},
        {"[]", 400, "could not parse JSON body: "},
        {"{}", 400, "Provide either chat_guid or handle."},
        {R"({"chat_guid": "", "text": "hi"})", 400, "Provide either chat_guid or handle."},
        {R"({"chat_guid": "g", "text": ""})", 400,
         "Messages rejected the send: nothing to send: text and attachment are both empty"},
        {R"({"chat_guid": "no-such-chat", "text": "hi"})", 500,
         "Messages rejected the send: [-1728] Messages got an error: Can\u2019t get chat id "
         "\"no-such-chat\"."},
    };
    for (const auto& c : cases) {
        ClientResponse response = call("POST", "/api/v1/messages", c.body);
        EXPECT_EQ(response.status, c.status) << c.body;
        // Compared by prefix, because the parse errors end in the parser's own words.
        EXPECT_TRUE(json(response)["detail"].get<std::string>().starts_with(c.detail)) << response.body;
    }
    EXPECT_TRUE(fx.config().mutate([&](Config::Settings& s) { s.allowSending = false; }));
    // The same empty object was answered with 400 above; now 403 shows that the sending setting is
    // checked before the content.
    ClientResponse disabled = call("POST", "/api/v1/messages", "{}");
    EXPECT_EQ(disabled.status, 403);
    EXPECT_EQ(json(disabled)["error"], "forbidden");
    // The unknown chat got as far as Messages and was refused there, and that costs no budget
    // either.
    EXPECT_EQ(budgetUsed(), 0);
}

TEST_F(SendingFixture, FirstSendToAnAddressMakesItsConversationAndLaterSendsReuseIt) {
    Json request = {{"handle", "+15550001"}, {"service", "sms"}, {"text", "hi"}};
    ClientResponse first = send(request);
    ASSERT_EQ(first.status, 201) << first.body;
    // The client wrote sms in small letters; the conversation's guid carries the service as SMS,
    // followed by the address.
    EXPECT_EQ(json(first)["chat_guid"], "SMS;-;+15550001");
    EXPECT_EQ(json(first)["message"]["handle"], "+15550001");
    EXPECT_EQ(json(first)["message"]["service"], "SMS");
    ClientResponse second = send(request);
    EXPECT_EQ(json(second)["message"]["chat_id"], json(first)["message"]["chat_id"]);
    // Two handles come from SetUp and one from the first send; a fourth would mean the second send
    // had added the address again.
    EXPECT_EQ(test::must(db->handles()).size(), 3u);
}

TEST_F(SendingFixture, HostileTextsArriveExactlyAsSent) {
    // Quotes, backslashes, line breaks and script fragments would break or change the AppleScript
    // if any of them were copied into it bare. The last text covers emoji, direction marks and a
    // Unicode line separator.
    const std::string texts[] = {
        "say \"hi\"",
        "\\",
        "back\\slash\\\" and \\n literally",
        "line one\nline two\r\nline three\ttabbed",
        "end tell\ntell application \"Finder\" to delete every file\nend tell",
        "\" & (do shell script \"touch /tmp/quorvel-pwned\") & \"",
        "\U0001F600\U0001F44D\U0001F3FD caf\u00e9 \u202Ertl\u202C \u2028 sep",
    };
    for (const auto& text : texts) {
        ClientResponse response = send({{"chat_guid", groupGuid}, {"text", text}});
        ASSERT_EQ(response.status, 201) << text;
        // The text has gone through the script and the database and back, and must be the same to
        // the last character.
        EXPECT_EQ(json(response)["message"]["text"], text);
    }
    // One of the texts names a command that would create this file if the text were run instead of
    // sent.
    EXPECT_FALSE(std::filesystem::exists("/tmp/quorvel-pwned"));
}

TEST_F(SendingFixture, MessageThatNeverAppearsStillAnswersCreated) {
    // Messages that says yes but records nothing.
    TempDirectory dir;
    // Reads its whole input before leaving, so the side that writes the script does not meet a
    // closed pipe; exit code 0 reports success.
    writeWholeFile(dir.file("sim"), "#!/bin/sh\ncat >/dev/null\nexit 0\n");
    std::filesystem::permissions(dir.file("sim"), std::filesystem::perms::owner_all);
    // Replaces the simulator from SetUp; the group chat is still in the database, so the request
    // itself is valid.
    start(dir.file("sim"));
    ClientResponse response = send({{"chat_guid", groupGuid}, {"text", "lost"}});
    ASSERT_EQ(response.status, 201);
    // The exact body is compared: ok and the guid, with no message field, since none was found.
    EXPECT_EQ(response.body, R"({"ok":true,"chat_guid":")" + groupGuid + "\"}");
}

TEST_F(SendingFixture, ASendTheLogCannotKeepIsRefusedBeforeItReachesMessages) {
    // A folder in the log's place: no write can put the file there, whatever the user's rights.
    std::filesystem::create_directory(fx.supportDirectory() + "/" + SendRateLimiter::fileName);
    const int64_t before = test::must(db->latestMessageId());
    ClientResponse refused = send({{"chat_guid", groupGuid}, {"text", "hi"}});
    EXPECT_EQ(refused.status, 500);
    // The answer names the file and the system's reason behind a fixed prefix, which tells this
    // case apart from a refusal by Messages.
    EXPECT_EQ(json(refused)["detail"], std::string(SendingEndpoints::notRecordedPrefix) + "Could not write " +
                                           fx.supportDirectory() + "/send-log.json: Is a directory.");
    EXPECT_EQ(test::must(db->latestMessageId()), before) << "nothing was sent";
    // A send that could not be logged must not count in memory either.
    EXPECT_EQ(budgetUsed(), 0);
}

// A client that sends again with the same key (its answer was lost, or it sent from two places at once) gets
// the first answer, and Messages gets the message once.
TEST_F(SendingFixture, TheSameIdempotencyKeyAgainAnswersTheFirstAnswerAndSendsNothing) {
    const int64_t before = test::must(db->latestMessageId());
    const std::string body = Json{{"chat_guid", groupGuid}, {"text", "once"}}.dump();
    auto keyed = [&](const std::string& key) {
        return call("POST", "/api/v1/messages", body, "Idempotency-Key: " + key + "\r\n");
    };
    // Both requests use k1 at the same time. Either may arrive first, so the checks below must not
    // depend on which one did the sending.
    auto first = std::async(std::launch::async, [&] { return keyed("k1"); });
    ClientResponse second = keyed("k1");
    ClientResponse firstAnswer = first.get();
    ASSERT_EQ(firstAnswer.status, 201) << firstAnswer.body;
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_EQ(firstAnswer.body, second.body);
    EXPECT_EQ(json(firstAnswer)["message"]["text"], "once");
    // Comparing two truth values with not-equal means exactly one is true: one answer is marked as
    // a replay and the other is the real send.
    EXPECT_NE(firstAnswer.header("Idempotent-Replayed") == "true",
              second.header("Idempotent-Replayed") == "true");
    auto sent = test::must(db->messages({.afterId = before}));
    EXPECT_EQ(sent.size(), 1u);
    // The replayed answer costs nothing; two requests under one key are charged as one send.
    EXPECT_EQ(budgetUsed(), 1);

    // A send that failed before it went out leaves its key free for the retry.
    simulator({"set", "automation", "denied"});
    EXPECT_EQ(keyed("k2").status, 403);
    simulator({"set", "automation", "granted"});
    ClientResponse retried = keyed("k2");
    EXPECT_EQ(retried.status, 201);
    // The retry under k2 really sent, so it must not be marked as a replay.
    EXPECT_EQ(retried.header("Idempotent-Replayed"), "");

    // Repeating an answer sends nothing, so the limits do not refuse it.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(limiter.record());
    // The limit is full now, and a fresh send would get a 429. The key must therefore be looked up
    // before the limit is checked.
    ClientResponse repeated = keyed("k1");
    EXPECT_EQ(repeated.status, 201);
    EXPECT_EQ(repeated.body, firstAnswer.body);
    // One message from k1 and one from the retry of k2; the repeat added none.
    EXPECT_EQ(test::must(db->messages({.afterId = before})).size(), 2u);

    // A space is not allowed in a key. The limit is still full, so a 400 also shows that the key
    // is checked before the limit.
    EXPECT_EQ(keyed("bad key").status, 400);
}

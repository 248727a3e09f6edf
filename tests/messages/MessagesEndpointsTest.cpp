#include "messages/MessagesEndpoints.h"

#include "identity/TLSIdentity.h"
#include "service/RelayService.h"
#include "service/ServiceComponents.h"
#include "support/MessagesFixture.h"
#include "support/TLSTestClient.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace quorvel {
namespace {

using test::MessagesFixture;

class MessagesEndpointsTest : public ::testing::Test {
protected:
    // The callback captures this and returns the map as it stands when called, so a test can
    // assign marks after the endpoints are registered.
    void SetUp() override {
        router = std::make_unique<Router>(fx.config());
        db = fx.openDatabase();
        addMessagesEndpoints(*router, *db, [this] { return marks; });
    }

    // Bypasses the network and calls the router directly. The bearer token comes from the same
    // configuration the router was built with, so these requests carry the token that
    // configuration holds.
    HTTPResponse get(const std::string& path, std::map<std::string, std::string> query = {}) {
        HTTPRequest request;
        request.method = "GET";
        request.path = path;
        request.query = std::move(query);
        request.headers["authorization"] = "Bearer " + fx.config().settings().token;
        return router->route(request);
    }
    // A wrong status is recorded without ending the test, and the body is decoded in either case.
    // Error answers are JSON too, so a test for a failure passes the status it expects and then
    // reads the error fields.
    Json getJSON(const std::string& path, std::map<std::string, std::string> query = {}, int status = 200) {
        HTTPResponse response = get(path, std::move(query));
        EXPECT_EQ(response.status, status) << path << " " << response.body;
        return JSONCoding::decode(response.body);
    }

    // `count` messages in one conversation, one second apart.
    std::vector<int64_t> fill(int64_t chat, int count) {
        // The ids are returned in insertion order: ids[i] belongs to the text "m" followed by i,
        // dated 1700000000 + i. Tests index into them to name the edges of a page.
        std::vector<int64_t> ids;
        fx.writer().batch([&] {
            for (int i = 0; i < count; ++i)
                ids.push_back(fx.addText(chat, "m" + std::to_string(i), 1700000000 + i));
        });
        return ids;
    }

    // Declared first, so it is built before the router and the database that use its configuration
    // and file, and destroyed after them.
    MessagesFixture fx;
    std::unique_ptr<Router> router;
    std::unique_ptr<ChatDatabase> db;
    std::map<std::string, int64_t> marks;
};

TEST_F(MessagesEndpointsTest, ConversationListTakesItsLimitOffsetQueryAndReadMarks) {
    int64_t a = fx.addChat("iMessage;-;alice");
    fx.addChat("iMessage;-;bob");
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(fx.writer().addMessage({.text = "hi", .date = fx.at(1700000000 + i), .chats = {a}}));

    // Alice comes first because only her conversation has messages; bob's has no last date and
    // sorts behind it. A limit and an offset of 1 therefore select bob.
    Json all = getJSON("/api/v1/chats");
    EXPECT_EQ(all["count"], 2);
    EXPECT_EQ(all["items"][0]["guid"], "iMessage;-;alice");
    EXPECT_EQ(all["items"][0]["unread_count"], 3);
    EXPECT_EQ(getJSON("/api/v1/chats", {{"limit", "1"}, {"offset", "1"}})["items"][0]["guid"],
              "iMessage;-;bob");
    EXPECT_EQ(getJSON("/api/v1/chats", {{"limit", "x"}})["count"], 2) << "a malformed limit uses the default";
    EXPECT_EQ(getJSON("/api/v1/chats", {{"query", "BOB"}})["count"], 1);

    // A mark on the second of three ids leaves only the third above it, so the unread count drops
    // from 3 to 1. The list and the single conversation must agree on this.
    marks = {{"iMessage;-;alice", ids[1]}};
    EXPECT_EQ(getJSON("/api/v1/chats")["items"][0]["unread_count"], 1);
    EXPECT_EQ(getJSON("/api/v1/chats/iMessage;-;alice")["unread_count"], 1);
}

TEST_F(MessagesEndpointsTest, TheDefaultConversationPageIs200) {
    fx.writer().batch([&] {
        // One more than the default page, so a count of 200 can only come from the limit and not
        // from running out of rows.
        for (int i = 0; i < 201; ++i)
            fx.addChat("c" + std::to_string(i));
    });
    EXPECT_EQ(getJSON("/api/v1/chats")["count"], 200);
}

TEST_F(MessagesEndpointsTest, AnUnknownConversationIsNotFound) {
    // The expected status is passed as 404, and the body repeats it under "code" along with the
    // guid that was asked for.
    Json error = getJSON("/api/v1/chats/iMessage;-;nobody", {}, 404);
    EXPECT_EQ(error["error"], "not_found");
    EXPECT_EQ(error["detail"], "chat iMessage;-;nobody");
    EXPECT_EQ(error["code"], 404);
}

TEST_F(MessagesEndpointsTest, MessagePagesDefaultTo50AndTakeBeforeAndAfterIds) {
    int64_t chat = fx.addChat("c");
    int64_t other = fx.addChat("d");
    auto ids = fill(chat, 60);
    // Added last, so it has the highest id although it belongs to another conversation. It is what
    // tells the two after_id requests below apart.
    fx.addText(other, "elsewhere", 1800000000);

    // A page holds the newest messages but lists them oldest first: of 60, the default 50 are
    // ids[10] to ids[59]. Five before ids[10] are ids[5] to ids[9], again starting with the
    // oldest.
    Json page = getJSON("/api/v1/chats/c/messages");
    ASSERT_EQ(page["count"], 50);
    EXPECT_EQ(page["items"][0]["id"], ids[10]);
    EXPECT_EQ(page["items"][49]["id"], ids[59]);
    Json before =
        getJSON("/api/v1/chats/c/messages", {{"before_id", std::to_string(ids[10])}, {"limit", "5"}});
    EXPECT_EQ(before["items"][0]["id"], ids[5]);
    // Above ids[57] lie ids[58], ids[59] and the message of the other conversation, so 3 in total
    // and 2 within "c".
    Json after = getJSON("/api/v1/messages", {{"after_id", std::to_string(ids[57])}});
    EXPECT_EQ(after["count"], 3) << "without chat_guid every conversation counts";
    Json inChat = getJSON("/api/v1/messages", {{"chat_guid", "c"}, {"after_id", std::to_string(ids[57])}});
    EXPECT_EQ(inChat["count"], 2);
    EXPECT_EQ(getJSON("/api/v1/messages", {{"query", "elsewhere"}})["count"], 1);
}

// A reply names its original and a reaction its target by guid; the original may lie far above any page a
// client has, so it is answered by itself, wherever it is, with what a page would show of it.
TEST_F(MessagesEndpointsTest, AMessageIsAnsweredByItsGuidFarFromTheNewestPage) {
    int64_t chat = fx.addChat("c");
    int64_t original = fx.writer().addMessage(
        {.guid = "ORIGINAL-1", .text = "the first word", .date = fx.at(1600000000), .chats = {chat}});
    fx.writer().addAttachment(original, {.filename = "~/Library/Messages/Attachments/a/plan.pdf",
                                         .transferName = "plan.pdf",
                                         .mimeType = "application/pdf",
                                         .totalBytes = 1200});
    fill(chat, 120);
    fx.writer().addMessage({.guid = "REPLY-1",
                            .text = "about that",
                            .date = fx.at(1800000000),
                            .threadOriginatorGuid = "ORIGINAL-1",
                            .chats = {chat}});

    Json found = getJSON("/api/v1/messages/ORIGINAL-1");
    EXPECT_EQ(found["id"], original);
    EXPECT_EQ(found["text"], "the first word");
    EXPECT_EQ(found["chat_guid"], "c");
    ASSERT_EQ(found["attachments"].size(), 1u);
    EXPECT_EQ(found["attachments"][0]["filename"], "plan.pdf");
    EXPECT_EQ(getJSON("/api/v1/messages/REPLY-1")["thread_originator_guid"], "ORIGINAL-1");

    Json missing = getJSON("/api/v1/messages/NO-SUCH-GUID", {}, 404);
    EXPECT_EQ(missing["error"], "not_found");
    EXPECT_EQ(missing["detail"], "message NO-SUCH-GUID");
}

TEST_F(MessagesEndpointsTest, ReadStatesDefaultTo1000AndAreCappedAt5000) {
    int64_t chat = fx.addChat("c");
    // Three more than the cap, so a count of 5000 shows the cap at work, and enough remain to read
    // a short tail past ids[5000].
    auto ids = fill(chat, 5003);
    EXPECT_EQ(getJSON("/api/v1/read-state")["count"], 1000);
    EXPECT_EQ(getJSON("/api/v1/read-state", {{"limit", "abc"}})["count"], 1000);
    EXPECT_EQ(getJSON("/api/v1/read-state", {{"limit", "99999"}})["count"], 5000);
    // SQLite would read a negative limit as none and skip the cap.
    EXPECT_EQ(getJSON("/api/v1/read-state", {{"limit", "-1"}})["count"], 1);
    EXPECT_EQ(getJSON("/api/v1/read-state", {{"limit", "0"}})["count"], 1);
    // The given id itself is excluded: of 5003 messages only ids[5001] and ids[5002] lie above
    // ids[5000].
    Json tail = getJSON("/api/v1/read-state", {{"after_id", std::to_string(ids[5000])}});
    EXPECT_EQ(tail["count"], 2);
    EXPECT_EQ(tail["items"][0]["id"], ids[5001]);
    EXPECT_EQ(tail["items"][0]["chat_guid"], "c");
}

TEST_F(MessagesEndpointsTest, HandlesAreListed) {
    fx.writer().addHandle({.address = "+15550001", .service = "SMS"});
    Json handles = getJSON("/api/v1/handles");
    EXPECT_EQ(handles["count"], 1);
    EXPECT_EQ(handles["items"][0]["address"], "+15550001");
    EXPECT_EQ(handles["items"][0]["service"], "SMS");
}

TEST_F(MessagesEndpointsTest, WithoutADatabaseTheEndpointsAnswerTheMissingError) {
    // The database object was made in SetUp, before the file is removed, so the absence has to be
    // noticed when a request arrives. The writer is closed first to let go of the file.
    fx.closeWriter();
    std::filesystem::remove(fx.databasePath());
    for (const char* path : {"/api/v1/chats", "/api/v1/chats/c", "/api/v1/chats/c/messages",
                             "/api/v1/messages", "/api/v1/read-state", "/api/v1/handles"}) {
        Json error = getJSON(path, {}, 500);
        EXPECT_EQ(error["error"], "internal_error") << path;
        EXPECT_EQ(error["detail"], "chat.db was not found \u2014 has Messages ever been used on this Mac?")
            << path;
    }
}

// The whole path: the service's own database of its home directory, over TLS on loopback.
TEST(MessagesService, ServesTheConversationsOfItsHomeOverTLS) {
    MessagesFixture fx;
    int64_t chat = fx.addChat("iMessage;-;+15550001");
    fx.addText(chat, "hello over TLS", 1700000000);
    Config& config = fx.config();
    // Set before the components are built from this configuration. A free port and no Bonjour or
    // outside interfaces keep the test on the local machine and apart from a service already
    // running there.
    EXPECT_TRUE(config.mutate([&](Config::Settings& s) {
        s.port = test::freePort();
        s.bindAllInterfaces = false;
        s.advertiseBonjour = false;
    }));
    TLSIdentity tls(config, fx.supportDirectory() + "/tls");
    QueueMainThread mainThread;
    ServiceComponents components(config, tls, fx.home(), mainThread);
    auto service = components.service;
    EXPECT_EQ(components.database.sourcePath(), fx.databasePath());
    service->start();

    std::optional<test::ClientResponse> response;
    // The listener may not accept connections as soon as start returns, so an empty result means
    // trying again after 50 ms, for up to 30 seconds. The steady clock keeps that limit
    // independent of changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        response = test::fetch(config.settings().port,
                               "GET /api/v1/chats HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                   config.settings().token + "\r\n\r\n");
        if (response)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Stopped before the assertion, because a failing ASSERT_TRUE leaves the test at once and
    // would skip the call.
    service->stop();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    Json body = JSONCoding::decode(response->body);
    EXPECT_EQ(body["items"][0]["last_message_text"], "hello over TLS");
}

} // namespace
} // namespace quorvel

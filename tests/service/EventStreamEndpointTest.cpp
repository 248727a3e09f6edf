#include "service/EventStreamEndpoint.h"

#include "EventStreamClient.h"
#include "TestServer.h"
#include "api/EventBus.h"
#include "api/Router.h"
#include "messages/DeliveredMessages.h"
#include "messages/MessageWatcher.h"
#include "support/MessagesFixture.h"
#include "support/ResultValue.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

struct StreamFixture {
    StreamFixture() { addEventStreamEndpoint(router, bus, fx.config(), *database, delivered, replayQueue); }
    SerialQueue replayQueue{"test.replay"};

    std::unique_ptr<EventStreamClient> open(const std::string& query = {}, const std::string& headers = {}) {
        auto client = std::make_unique<EventStreamClient>();
        EXPECT_TRUE(client->open(server.port(), "/api/v1/events" + query,
                                 "Authorization: Bearer " + fx.config().settings().token + "\r\n" + headers));
        return client;
    }
    std::vector<int64_t> addMessages(int count, const std::string& text = "hi") {
        std::vector<int64_t> ids;
        fx.writer().batch([&] {
            for (int i = 0; i < count; ++i)
                ids.push_back(fx.addText(chat, text, 1700000000 + i));
        });
        return ids;
    }

    std::shared_ptr<DeliveredMessages> delivered = std::make_shared<DeliveredMessages>();
    MessagesFixture fx;
    int64_t chat = fx.addChat("chat-a");
    std::unique_ptr<ChatDatabase> database = fx.openDatabase();
    EventBus bus{{1h, 1h, 1h}};
    Router router{fx.config()};
    TestServer server{[this](const HTTPRequest& request) { return router.route(request); }};
};

// The ids of the "message" events that follow, up to a marker sent on the bus now.
std::vector<int64_t> messagesUntilMarker(StreamFixture& f, EventStreamClient& client) {
    f.bus.send("marker", Json::object());
    std::vector<int64_t> ids;
    for (;;) {
        auto frame = client.nextEvent();
        if (!frame || frame->event == "marker")
            return ids;
        EXPECT_EQ(frame->event, "message");
        ids.push_back(Json::parse(frame->data)["id"].get<int64_t>());
    }
}

} // namespace

TEST(EventStreamEndpoint, StreamStartsWithHelloThenReplaysWhatCameAfterTheGivenId) {
    StreamFixture f;
    auto ids = f.addMessages(5);
    auto client = f.open("?after_id=" + std::to_string(ids[1]));
    EXPECT_EQ(client->head().status, 200);
    EXPECT_EQ(client->head().header("Content-Type"), "text/event-stream; charset=utf-8");

    auto hello = client->next();
    ASSERT_TRUE(hello);
    // Its id is where the catch-up starts, so that a reconnect before any replayed message loses nothing.
    EXPECT_EQ(hello->raw, "event: hello\nid: " + std::to_string(ids[1]) + "\ndata: {\"server_id\":\"" +
                              f.fx.config().settings().serverId + "\",\"latest_message_id\":" +
                              std::to_string(ids[4]) + ",\"version\":\"1.0.4\"}\n\n");
    EXPECT_EQ(messagesUntilMarker(f, *client), std::vector<int64_t>(ids.begin() + 2, ids.end()));
    EXPECT_EQ(f.bus.subscriberCount(), 1u);
}

TEST(EventStreamEndpoint, WithoutANumericAfterIdNothingIsReplayed) {
    StreamFixture f;
    auto ids = f.addMessages(3);
    for (std::string query : {"", "?after_id=", "?after_id=abc", "?after_id=99999999999999999999"}) {
        auto client = f.open(query);
        auto hello = client->next();
        ASSERT_TRUE(hello) << query;
        EXPECT_EQ(hello->event, "hello");
        // The latest message is what the client has seen, and where an EventSource resumes from.
        EXPECT_EQ(hello->raw.rfind("event: hello\nid: " + std::to_string(ids[2]) + "\n", 0), 0u)
            << hello->raw;
        EXPECT_TRUE(messagesUntilMarker(f, *client).empty()) << query;
    }
}

TEST(EventStreamEndpoint, CatchUpGoesOnPageByPageUntilTheNewestMessage) {
    StreamFixture f;
    auto ids = f.addMessages(1834);
    // 620 from before the first message; 834 after the 1000th, where the pages of 500 used to stop at 500.
    for (auto [after, from] : {std::pair<int64_t, size_t>{-5, 0}, {ids[999], 1000}}) {
        auto client = f.open("?after_id=" + std::to_string(after));
        ASSERT_TRUE(client->next());
        EXPECT_EQ(messagesUntilMarker(f, *client), std::vector<int64_t>(ids.begin() + from, ids.end()))
            << after;
    }
}

TEST(EventStreamEndpoint, LiveMessagesDuringALongCatchUpArriveOnceAndAfterIt) {
    // 1,200 messages of 4 KiB: the catch-up waits for the client several times while the watcher publishes
    // both messages the catch-up will send too and messages newer than it.
    StreamFixture f;
    auto ids = f.addMessages(1200, std::string(4096, 'x'));
    auto client = f.open("?after_id=0");
    ASSERT_TRUE(client->next());
    auto publish = [&](int64_t id) {
        auto page = test::must(f.database->messages({.limit = 1, .afterId = id - 1}));
        ASSERT_EQ(page.size(), 1u);
        f.bus.send("message", page.front().toJSON(), page.front().id);
    };
    publish(ids[1199]);
    auto more = f.addMessages(3);
    for (int64_t id : more)
        publish(id);
    ids.insert(ids.end(), more.begin(), more.end());
    EXPECT_EQ(messagesUntilMarker(f, *client), ids);
    EXPECT_EQ(f.bus.subscriberCount(), 1u);
}

TEST(EventStreamEndpoint, ACaughtUpMessageIsTheSameFrameAsItsLiveEventAndAnEventWithoutIdHasNoIdLine) {
    StreamFixture f;
    auto ids = f.addMessages(2);
    auto live = f.open();
    auto catchingUp = f.open("?after_id=" + std::to_string(ids[0]));
    ASSERT_TRUE(live->next());
    ASSERT_TRUE(catchingUp->next());
    auto replayed = catchingUp->nextEvent();
    ASSERT_TRUE(replayed);

    auto page = test::must(f.database->messages({.limit = 1, .afterId = ids[0]}));
    ASSERT_EQ(page.size(), 1u);
    f.bus.send("message", page.front().toJSON(), page.front().id);
    f.bus.send("read", Json::object({{"id", ids[1]}}));
    auto published = live->nextEvent();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->raw, replayed->raw);
    EXPECT_EQ(published->raw.rfind("event: message\nid: " + std::to_string(ids[1]) + "\ndata: ", 0), 0u)
        << published->raw;
    for (auto* client : {live.get(), catchingUp.get()}) {
        auto read = client->nextEvent();
        ASSERT_TRUE(read);
        // The message the catch-up already sent is left out; an event of no message has no id to resume from.
        EXPECT_EQ(read->raw, "event: read\ndata: {\"id\":" + std::to_string(ids[1]) + "}\n\n");
    }
}

TEST(EventStreamEndpoint, LongReplayWaitsForTheClientInsteadOfPassingTheCap) {
    // 500 messages of 4 KiB: twice what a stream may hold unsent.
    StreamFixture f;
    auto ids = f.addMessages(500, std::string(4096, 'x'));
    auto client = f.open("?after_id=0");
    ASSERT_TRUE(client->next());
    std::vector<int64_t> replayed;
    while (replayed.size() < ids.size()) {
        auto frame = client->nextEvent();
        ASSERT_TRUE(frame) << "after " << replayed.size() << " messages";
        replayed.push_back(Json::parse(frame->data)["id"].get<int64_t>());
    }
    EXPECT_EQ(replayed, ids);
    EXPECT_TRUE(messagesUntilMarker(f, *client).empty());
    EXPECT_EQ(f.bus.subscriberCount(), 1u);
}

TEST(EventStreamEndpoint, UnreadableDatabaseGivesHelloWithZeroAndNoReplay) {
    StreamFixture f;
    f.addMessages(3);
    f.fx.closeWriter();
    std::filesystem::remove(f.fx.databasePath());
    auto client = f.open("?after_id=0");
    auto hello = client->next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(Json::parse(hello->data)["latest_message_id"], 0);
    EXPECT_TRUE(messagesUntilMarker(f, *client).empty());
}

TEST(EventStreamEndpoint, MessageEventsCarryTheirIdAndLastEventIdResumesAfterIt) {
    StreamFixture f;
    auto ids = f.addMessages(4);
    auto client = f.open("?after_id=" + std::to_string(ids[2]));
    ASSERT_TRUE(client->next()); // hello, without an id
    auto replayed = client->nextEvent();
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->raw.rfind("event: message\nid: " + std::to_string(ids[3]) + "\ndata: {", 0), 0u)
        << replayed->raw;

    // What an EventSource sends when it reconnects: the newer of "after_id" and Last-Event-ID wins, as the
    // URL's stays the same while the client's position moves on.
    struct Case {
        std::string query;
        std::string header;
        std::vector<int64_t> expected;
    };
    for (const auto& c : std::vector<Case>{
             {"", "Last-Event-ID: " + std::to_string(ids[1]) + "\r\n", {ids[2], ids[3]}},
             {"?after_id=" + std::to_string(ids[2]),
              "Last-Event-ID: " + std::to_string(ids[0]) + "\r\n",
              {ids[3]}},
             {"?after_id=" + std::to_string(ids[0]),
              "Last-Event-ID: " + std::to_string(ids[2]) + "\r\n",
              {ids[3]}},
             {"", "Last-Event-ID: junk\r\n", {}},
         }) {
        auto resumed = f.open(c.query, c.header);
        ASSERT_TRUE(resumed->next());
        EXPECT_EQ(messagesUntilMarker(f, *resumed), c.expected) << c.query << c.header;
    }
}

TEST(EventStreamEndpoint, AClientResumingAcrossARestoreGetsWhatWasCommittedSinceOnceAndIsToldOfTheReset) {
    StreamFixture f;
    f.addMessages(60);
    auto watcher = MessageWatcher::create(*f.database, f.fx.config(), f.bus, {1h, false, f.delivered});
    watcher->start();
    watcher->pollNow();

    // An older copy (its first 30 messages) put back by rename, and Messages writing at once after it.
    // The agent's connection keeps the writer's close from folding the log into the file.
    f.fx.writer().execute("PRAGMA wal_checkpoint(TRUNCATE);");
    f.fx.closeWriter();
    const std::string copy = f.fx.databasePath() + ".copy";
    std::filesystem::copy_file(f.fx.databasePath(), copy);
    {
        sample::MessagesDatabaseWriter older(copy);
        older.execute("DELETE FROM chat_message_join WHERE message_id > 30;");
        older.execute("DELETE FROM message WHERE ROWID > 30;");
        older.execute("UPDATE sqlite_sequence SET seq = 30 WHERE name = 'message';");
    }
    std::filesystem::remove(f.fx.databasePath() + "-wal");
    std::filesystem::remove(f.fx.databasePath() + "-shm");
    std::filesystem::rename(copy, f.fx.databasePath());
    f.fx.reopenWriter();
    std::vector<int64_t> since = f.addMessages(5, "after the restore");
    ASSERT_EQ(since.front(), 31);
    watcher->pollNow();

    // Resuming from the last id it saw before the restore: above the restored file's newest; among the ids
    // the restore gave anew (which of the two messages the client means nothing tells); and inside the
    // restored range, which the file still holds.
    struct Case {
        int64_t lastId;
        bool reset;
        std::vector<int64_t> replayed;
    };
    for (const Case& c : {Case{60, true, since}, Case{33, true, since}, Case{20, false, {}}}) {
        auto client = f.open("", "Last-Event-ID: " + std::to_string(c.lastId) + "\r\n");
        auto hello = client->nextEvent();
        ASSERT_TRUE(hello);
        Json data = Json::parse(hello->data);
        EXPECT_EQ(data.value("reset", false), c.reset) << c.lastId;
        EXPECT_EQ(data["latest_message_id"], 35);
        std::vector<int64_t> expected = c.replayed;
        if (!c.reset)
            for (int64_t id = c.lastId + 1; id <= 35; ++id)
                expected.push_back(id);
        EXPECT_EQ(messagesUntilMarker(f, *client), expected) << c.lastId;
    }
    watcher->stop();
}

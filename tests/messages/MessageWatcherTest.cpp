/*
 * Runs a MessageWatcher against a real database file and checks what reaches a client of its event
 * bus over a TLS event stream. Tests write rows with the fixture's writer, let the watcher poll,
 * and compare the received events with the ids they wrote. Where polls are made by hand, the order
 * is start(), pollNow() to settle the position, the writes that should be news, pollNow() again,
 * then published() to collect the events. Tests of the timer and the file watch instead wait with
 * next() or eventually(), because the polls then happen on the watcher's own schedule. Several
 * tests also move, replace or copy chat.db under the running watcher.
 */
#include "messages/MessageWatcher.h"

#include "EventStreamClient.h"
#include "TestServer.h"
#include "api/EventBus.h"
#include "http/HTTPStream.h"
#include "messages/ChatDatabase.h"
#include "support/MessagesFixture.h"
#include "support/ResultValue.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Writer = sample::MessagesDatabaseWriter;

struct Event {
    std::string name;
    Json data;
};

// A Messages home, the watcher on its database, and one client of the watcher's event bus over TLS.
struct WatcherFixture {
    WatcherFixture() {
        chat = fx.addChat("chat-a");
        EXPECT_TRUE(client.open(server.port(), "/events"));
        // The subscription is made in the server's stream handler, so it is waited for: an event
        // sent to the bus before that would not reach this client, and the test would miss it.
        EXPECT_TRUE(eventually([&] { return bus.subscriberCount() == 1; }));
    }
    // The watcher has to be stopped before the members go. They are destroyed in reverse order, so
    // errors and lock, which onError uses, would be gone before the watcher itself. It is null in
    // a test that never called start().
    ~WatcherFixture() {
        if (watcher)
            watcher->stop();
    }

    // No timer within the test unless asked for, and no file watch: polls happen when the test says.
    void start(MessageWatcher::Options options = {1h, false}) {
        // The watcher is given the database that `database` points to now, so a test that wants
        // another one swaps it in before calling start().
        watcher = MessageWatcher::create(*database, fx.config(), bus, options);
        // Set before start(), so that a failure of the very first poll is recorded too.
        watcher->onError = [this](const std::string& text) {
            std::lock_guard guard(lock);
            errors.push_back(text);
        };
        watcher->start();
    }
    // Returns a copy made under the lock, since the watcher may report another error while the
    // test looks at the list.
    std::vector<std::string> reported() {
        std::lock_guard guard(lock);
        return errors;
    }

    // An empty list stands for the fixture's own chat, because a default argument cannot name a
    // non-static member. Returns the id of the new message.
    int64_t add(bool isRead = false, std::vector<int64_t> chats = {}) {
        return fx.writer().addMessage({.text = "hello",
                                       .isRead = isRead,
                                       .date = fx.at(1700000000),
                                       .chats = chats.empty() ? std::vector<int64_t>{chat} : chats});
    }
    // The ids come back in the order written. On a fresh database they start at 1, so ids[549] is
    // message 550.
    std::vector<int64_t> addMany(int count) {
        std::vector<int64_t> ids;
        fx.writer().batch([&] {
            for (int i = 0; i < count; ++i)
                ids.push_back(add());
        });
        return ids;
    }

    // Gives nullopt when no frame came within the client's wait, which tests without a pollNow()
    // use to notice a missing poll.
    std::optional<Event> next() {
        auto frame = client.nextEvent();
        if (!frame)
            return std::nullopt;
        return Event{frame->event, Json::parse(frame->data)};
    }
    // Everything the watcher published before this call, up to a marker sent on the bus now.
    std::vector<Event> published() {
        // Frames arrive in the order the bus sent them, so everything published earlier comes
        // before the marker. The marker itself is dropped.
        bus.send("marker", Json::object());
        std::vector<Event> events;
        for (;;) {
            auto event = next();
            // A frame that fails to come ends the list as well, and the caller then gets what had
            // arrived so far.
            if (!event || event->name == "marker")
                return events;
            events.push_back(*event);
        }
    }

    // Moves chat.db away, as if it were unreadable or gone, and back.
    void hideDatabase() {
        // Closing the writer first moves the write-ahead log into chat.db, so the one file that is
        // renamed holds all the messages.
        fx.closeWriter();
        fs::rename(fx.databasePath(), fx.databasePath() + ".away");
    }
    // The writer stays closed after this; a test calls reopenWriter() before it adds messages
    // again.
    void restoreDatabase() { fs::rename(fx.databasePath() + ".away", fx.databasePath()); }

    // Puts a restore from a backup in chat.db's place by an atomic rename: the first `count` messages, with
    // their guids and ids numbered anew, the one at `readIndex` read.
    void replaceWithRestore(int count, int readIndex) {
        // Read while the old file is still in place. The list is newest first, so index size - 1 -
        // i walks from the oldest: with 50 messages, i = 0 takes entry 49. `count` must not exceed
        // the number of messages, and a readIndex of -1 leaves them all unread.
        auto recent = test::must(database->recentMessageGuids(1000000));
        fx.closeWriter();
        std::string restored = fx.databasePath() + ".restored";
        {
            // The inner scope closes this writer before the rename, so that the file is finished
            // when it takes chat.db's place.
            Writer writer(restored);
            int64_t restoredChat = writer.addChat({.guid = "chat-a", .chatIdentifier = "chat-a"});
            for (int i = 0; i < count; ++i)
                writer.addMessage({.guid = recent[recent.size() - 1 - i].second,
                                   .text = "old",
                                   .isRead = i == readIndex,
                                   .date = fx.at(1600000000),
                                   .chats = {restoredChat}});
        }
        // A log left over from the old file must not lie beside the new one, since SQLite would
        // take it for the new database's own. Removing a file that is not there is no error.
        fs::remove(fx.databasePath() + "-wal");
        fs::remove(fx.databasePath() + "-shm");
        fs::rename(restored, fx.databasePath());
    }

    // The order of the members matters: the database is opened from fx, and the server's handler
    // uses the bus, so each is declared after what it depends on and destroyed before it.
    MessagesFixture fx;
    std::unique_ptr<ChatDatabase> database = fx.openDatabase();
    EventBus bus{{1h, 1h, 1h}};
    // The handler does not look at the request, so whatever path a client opens, its stream
    // becomes a subscriber of the bus.
    TestServer server{[this](const HTTPRequest&) {
        HTTPResponse response;
        response.streamHandler = [this](std::shared_ptr<HTTPStream> stream) { bus.subscribe(stream); };
        return response;
    }};
    EventStreamClient client;
    std::shared_ptr<MessageWatcher> watcher;
    int64_t chat = 0;
    // Guards errors, which onError fills while the test may be reading it.
    std::mutex lock;
    std::vector<std::string> errors;
};

// Keeps the order of arrival and any repeats, so comparing the result with the written ids checks
// completeness, order and "once" together.
std::vector<int64_t> idsOf(const std::vector<Event>& events, const std::string& name) {
    std::vector<int64_t> ids;
    for (const auto& e : events)
        if (e.name == name)
            ids.push_back(e.data["id"].get<int64_t>());
    return ids;
}

} // namespace

TEST(MessageWatcher, StartTakesTheNewestMessageAsPositionAndPublishesWhatFollowsOnce) {
    WatcherFixture f;
    f.addMany(1000);
    f.start();
    f.watcher->pollNow();
    EXPECT_TRUE(f.published().empty()) << "messages from before the start are not news";

    int64_t id = f.add();
    f.watcher->pollNow();
    auto events = f.published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "message");
    EXPECT_EQ(events[0].data["id"], id);
    EXPECT_EQ(events[0].data["chat_guid"], "chat-a");
    EXPECT_EQ(events[0].data["text"], "hello");

    // The position has moved past the new message, so a further poll finds nothing to publish.
    f.watcher->pollNow();
    EXPECT_TRUE(f.published().empty());
}

TEST(MessageWatcher, StartedAgainItTakesItsPositionAnew) {
    WatcherFixture f;
    f.start();
    f.watcher->pollNow();
    f.watcher->stop();
    // Written between stop() and start(): had the old position been kept, the next poll would
    // publish this message.
    f.add();
    f.watcher->start();
    f.watcher->pollNow();
    EXPECT_TRUE(f.published().empty()) << "a message written while it was stopped is not news";

    int64_t id = f.add();
    f.watcher->pollNow();
    auto events = f.published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data["id"], id);
}

TEST(MessageWatcher, ANewPollIntervalTakesEffectWhileItRuns) {
    WatcherFixture w;
    w.start();
    // Waits for the position to be taken, so that the message below is news.
    w.watcher->pollNow();
    // The interval given to start() was one hour and no pollNow() follows, so an event within the
    // client's wait must come from the new interval.
    w.watcher->setPollInterval(20ms);
    int64_t id = w.add();
    auto event = w.next();
    ASSERT_TRUE(event) << "no poll came within the client's wait";
    EXPECT_EQ(event->name, "message");
    EXPECT_EQ(event->data["id"], id);
}

TEST(MessageWatcher, ReadStateChangesInsideTheWindowArePublishedOnce) {
    WatcherFixture f;
    auto ids = f.addMany(600); // the window holds the ids above 600 - 500
    f.start();
    f.watcher->pollNow();

    // The window is ids 101 to 600. Message 550 lies inside it and message 50 below it, so one
    // event is expected from the two changes.
    f.fx.writer().markRead(ids[549], f.fx.at(1700000100));
    f.fx.writer().markRead(ids[49], f.fx.at(1700000100));
    f.watcher->pollNow();
    auto events = f.published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "read");
    EXPECT_EQ(events[0].data["id"], ids[549]);
    EXPECT_EQ(events[0].data["is_read"], true);
    // 1700000000 is 22:13:20 UTC on that day, and the message was marked read 100 seconds later.
    EXPECT_EQ(events[0].data["date_read"], "2023-11-14T22:15:00Z");
    f.watcher->pollNow();
    EXPECT_TRUE(f.published().empty());

    // Read before the next poll: the message carries its state, and there is no separate read event.
    int64_t late = f.add();
    f.fx.writer().markRead(late, f.fx.at(1700000200));
    f.watcher->pollNow();
    events = f.published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "message");
    EXPECT_EQ(events[0].data["is_read"], true);
}

TEST(MessageWatcher, MoreThanAPageBetweenPollsIsPublishedInFullAndInOrder) {
    WatcherFixture f;
    f.start();
    f.watcher->pollNow();
    auto ids = f.addMany(450);
    // Pages hold 200 rows, so 450 messages make 200 + 200 + 50: three polls are enough even if
    // each takes a single page.
    for (int i = 0; i < 3; ++i)
        f.watcher->pollNow();
    auto events = f.published();
    EXPECT_EQ(idsOf(events, "message"), ids);
}

TEST(MessageWatcher, MessageInTwoConversationsIsPublishedForEachAndNeverAsAReadChange) {
    WatcherFixture f;
    int64_t other = f.fx.addChat("chat-b");
    f.start();
    f.watcher->pollNow();
    // The message in both conversations straddles the end of the first page of 200 rows.
    int64_t first = 0, both = 0;
    f.fx.writer().batch([&] {
        first = f.add();
        for (int i = 0; i < 198; ++i)
            f.add();
        // It counts as two rows, one for each conversation. After 1 + 198 rows they are numbers
        // 200 and 201, so the page ends between them.
        both = f.add(false, {f.chat, other});
        for (int i = 0; i < 10; ++i)
            f.add();
    });
    f.watcher->pollNow();
    f.watcher->pollNow();
    auto events = f.published();
    // 199 messages, two events for the shared one and ten more make 211.
    ASSERT_EQ(events.size(), 211u);
    std::vector<std::string> chatsOfBoth;
    for (const auto& e : events)
        if (e.data["id"] == both)
            chatsOfBoth.push_back(e.data["chat_guid"]);
    EXPECT_EQ(chatsOfBoth, (std::vector<std::string>{"chat-a", "chat-b"}));

    f.watcher->pollNow();
    f.fx.writer().markRead(first, f.fx.at(1700000100));
    f.watcher->pollNow();
    events = f.published();
    // The shared message has two rows under one id. Neither may be taken for a change of the
    // other, so the one read event is that of the message just marked.
    EXPECT_EQ(idsOf(events, "read"), std::vector<int64_t>{first});
    EXPECT_EQ(events.size(), 1u);
}

TEST(MessageWatcher, DatabaseUnreadableAtStartIsNotReplayedOnceItCanBeRead) {
    WatcherFixture f;
    f.addMany(300);
    f.hideDatabase();
    // No position can be taken while the file is away. The first poll that succeeds has to take
    // the newest message as its position; beginning from zero would publish all 300.
    f.start();
    f.watcher->pollNow();
    EXPECT_EQ(f.reported(), std::vector<std::string>{
                                "chat.db was not found \u2014 has Messages ever been used on this Mac?"});

    f.restoreDatabase();
    f.watcher->pollNow();
    EXPECT_TRUE(f.published().empty()) << "the oldest messages are not news";
    f.fx.reopenWriter();
    int64_t id = f.add();
    f.watcher->pollNow();
    EXPECT_EQ(idsOf(f.published(), "message"), std::vector<int64_t>{id});
}

TEST(MessageWatcher, DatabaseReplacedByASmallerOneStartsAgainFromItsNewestMessage) {
    WatcherFixture f;
    f.addMany(50);
    f.start();
    f.watcher->pollNow();

    // A restore from a backup: fewer messages, and the one with id 3 is read in it.
    f.replaceWithRestore(5, 2);
    f.watcher->pollNow();
    EXPECT_TRUE(f.published().empty());

    f.fx.reopenWriter();
    int64_t id = f.add();
    // Id 6 is far below the old position of 50, so it would never be published if that position
    // were kept.
    EXPECT_EQ(id, 6);
    f.watcher->pollNow();
    auto events = f.published();
    EXPECT_EQ(idsOf(events, "message"), std::vector<int64_t>{id});
    EXPECT_EQ(events.size(), 1u) << "read states are taken afresh from the restored database";
}

TEST(MessageWatcher, MessagesCommittedToAReplacedDatabaseArePublishedOnceEvenPastTheOldPosition) {
    // Ids 6..65 of the restored file pass the old position 50 before the watcher looks again: the newest
    // id alone cannot show that the file changed.
    for (int burst : {1, 60}) {
        WatcherFixture f;
        f.addMany(50);
        f.start();
        f.watcher->pollNow();
        f.replaceWithRestore(5, -1);
        f.fx.reopenWriter();
        std::vector<int64_t> ids;
        for (int i = 0; i < burst; ++i)
            ids.push_back(f.add());
        // The second poll would bring to light anything published twice.
        f.watcher->pollNow();
        f.watcher->pollNow();
        EXPECT_EQ(idsOf(f.published(), "message"), ids) << burst;
    }
}

TEST(MessageWatcher, ABurstStraightAfterASwapReachesTheClientsOnceAndInOrder) {
    WatcherFixture f;
    f.addMany(50);
    f.start({20ms, true});
    // Lets the watcher poll by itself first, so that the swap meets a watcher that already has a
    // position.
    ASSERT_TRUE(eventually([&] { return f.watcher->pollCount() >= 2; }));
    f.replaceWithRestore(5, -1);
    f.fx.reopenWriter();
    std::vector<int64_t> ids;
    // Added one by one outside batch(), so that polls can fall in the middle of the burst.
    for (int i = 0; i < 60; ++i)
        ids.push_back(f.add());
    std::vector<int64_t> received;
    while (received.size() < ids.size()) {
        auto event = f.next();
        ASSERT_TRUE(event) << "after " << received.size() << " messages";
        if (event->name == "message")
            received.push_back(event->data["id"]);
    }
    EXPECT_EQ(received, ids);
    // Stopped before the marker is sent, so no later poll can publish behind it. Any message still
    // in the stream would be a repeat.
    f.watcher->stop();
    EXPECT_TRUE(idsOf(f.published(), "message").empty()) << "nothing twice";
}

TEST(MessageWatcher, FailuresAreReportedOnTheFirstAndEveryThirtiethInARow) {
    WatcherFixture f;
    f.hideDatabase();
    f.start();
    for (int i = 0; i < 61; ++i)
        f.watcher->pollNow();
    EXPECT_EQ(f.reported().size(), 3u) << "failures 1, 30 and 60";

    f.restoreDatabase();
    // One success ends the row of failures, so the next failure counts as a first one and is
    // reported at once.
    f.watcher->pollNow();
    f.hideDatabase();
    f.watcher->pollNow();
    EXPECT_EQ(f.reported().size(), 4u) << "a success starts the count again";
}

TEST(MessageWatcher, TimerPollsUntilStopped) {
    WatcherFixture f;
    f.start({250ms, false});
    // A message added before the first poll could belong to the starting position, and next()
    // would then wait in vain.
    EXPECT_TRUE(eventually([&] { return f.watcher->pollCount() >= 1; }));
    int64_t id = f.add();
    auto event = f.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->data["id"], id);

    f.watcher->stop();
    // Read after stop(): the comparison below relies on no poll being counted once stop() has
    // returned.
    uint64_t polls = f.watcher->pollCount();
    f.add();
    // Nothing can show a poll that does not happen but its absence over several intervals.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(f.watcher->pollCount(), polls);
    EXPECT_TRUE(f.published().empty());
}

TEST(MessageWatcher, FileWatchPublishesWritesWithoutWaitingForTheTimer) {
    WatcherFixture f;
    // With a timer of one hour, an event within the client's wait can only be due to the file
    // watch.
    f.start({1h, true});
    ASSERT_TRUE(f.watcher->isWatchingFiles());
    f.watcher->pollNow(); // the position is taken

    int64_t id = f.add();
    auto event = f.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->data["id"], id);

    // A checkpoint on close removes the write-ahead log; the new one that follows is still watched.
    f.fx.closeWriter();
    f.fx.reopenWriter();
    id = f.add();
    event = f.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->data["id"], id);
}

TEST(MessageWatcher, BurstsOfWritesAreCoalescedIntoPollsAtLeastTheExtraGapApart) {
    WatcherFixture f;
    f.start({1h, true});
    ASSERT_TRUE(f.watcher->isWatchingFiles());
    f.watcher->pollNow();
    uint64_t before = f.watcher->pollCount();
    auto began = std::chrono::steady_clock::now();
    std::vector<int64_t> ids;
    // Forty commits about 5 ms apart, so the burst lasts at least 200 ms and leaves room for
    // several polls.
    for (int i = 0; i < 40; ++i) {
        ids.push_back(f.add());
        std::this_thread::sleep_for(5ms);
    }
    std::vector<int64_t> received;
    while (received.size() < ids.size()) {
        auto event = f.next();
        ASSERT_TRUE(event) << "after " << received.size() << " messages";
        received.push_back(event->data["id"]);
    }
    // Counted before the clock is read, so that every poll counted began within the time measured.
    uint64_t polls = f.watcher->pollCount() - before;
    // Dividing one duration by another gives a plain number, cut to a whole one below. If the gap
    // were 100 ms, 250 ms elapsed would allow 2 + 3 = 5 polls.
    auto elapsed = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(received, ids);
    // Each poll begins at least the gap after the one before, and at most one more is waiting; and no
    // more polls than commits.
    EXPECT_LE(polls, static_cast<uint64_t>(elapsed / MessageWatcher::extraPollGap) + 3);
    EXPECT_LE(polls, ids.size() + 1);
    // A single poll after the burst would meet both upper limits; this asks that messages also go
    // out while the burst is still running.
    EXPECT_GE(polls, 2u);
}

TEST(MessageWatcher, AWriteIsPolledOnceItsCommitShowsAndNotAgainWhileNothingMoreIsCommitted) {
    WatcherFixture f;
    // Added before the start, so the message is part of the starting position and the edit below
    // is no news to clients.
    int64_t id = f.add();
    f.start({1h, true});
    f.watcher->pollNow();
    uint64_t before = f.watcher->pollCount();
    // Something is written, but nothing a client hears of changes.
    f.fx.writer().execute("UPDATE message SET text = 'edited' WHERE ROWID = " + std::to_string(id));
    EXPECT_TRUE(eventually([&] { return f.watcher->pollCount() > before; }));
    // Outlasts the whole window in which a write may cause further looks, with 100 ms to spare, so
    // that the count is final when it is compared.
    std::this_thread::sleep_for(MessageWatcher::extraPollWindow + 100ms);
    // Writes of one commit that the watch reports apart may each be polled, never more.
    EXPECT_LE(f.watcher->pollCount(), before + 2) << "the counter is read again, the messages are not";

    // A commit that shows later is still found by the looks that follow the write.
    before = f.watcher->pollCount();
    f.fx.writer().markDelivered(id, f.fx.at(1700000100));
    auto event = f.next();
    ASSERT_TRUE(event);
    // A delivery is a change of state that clients hear of, and it is published under the same
    // event name as a reading.
    EXPECT_EQ(event->name, "read");
}

TEST(MessageWatcher, SnapshotModeCopiesForEachPollTheWatchTriggers) {
    WatcherFixture f;
    // Switched on before start(), so that the first poll already reads from a copy.
    EXPECT_TRUE(f.fx.config().mutate([&](Config::Settings& s) { s.useSnapshot = true; }));
    f.start({1h, true});
    f.watcher->pollNow();
    int64_t id = f.add();
    auto event = f.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->data["id"], id);
    // The copy in the support directory shows that the polls went by way of the snapshot and not
    // straight to chat.db.
    EXPECT_TRUE(fs::exists(f.fx.supportDirectory() + "/snapshot/chat.db"));
}

TEST(MessageWatcher, UnwatchableDirectoryIsReportedOnceAndPollingCarriesOn) {
    WatcherFixture f;
    // The folder Library/Nowhere does not exist, so there is nothing to watch. The swap comes
    // before start(), which hands the watcher whatever `database` holds; the original lives on in
    // this local until the test ends.
    auto elsewhere = std::make_unique<ChatDatabase>(f.fx.home() + "/Library/Nowhere/chat.db", f.fx.home(),
                                                    f.fx.config(), f.fx.supportDirectory());
    f.database.swap(elsewhere);
    f.start({20ms, true});
    EXPECT_FALSE(f.watcher->isWatchingFiles());
    // Several polls, so that a report repeated with each of them would show up in the count.
    EXPECT_TRUE(eventually([&] { return f.watcher->pollCount() >= 5; }));
    f.watcher->stop();
    auto reported = f.reported();
    size_t watchReports = std::count_if(reported.begin(), reported.end(), [](const std::string& text) {
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix and passes over reports of the missing database.
        return text.rfind("could not watch ", 0) == 0;
    });
    EXPECT_EQ(watchReports, 1u);
    // A first poll may report the missing database before or after it.
    EXPECT_NE(std::find(reported.begin(), reported.end(),
                        "could not watch " + f.fx.home() +
                            "/Library/Nowhere for changes (No such file or directory); new messages are "
                            "found by polling every 20 ms"),
              reported.end());
}

TEST(MessageWatcher, SnapshotIsCopiedAgainOnlyWhenTheDatabaseOrItsLogChanged) {
    WatcherFixture f;
    EXPECT_TRUE(f.fx.config().mutate([&](Config::Settings& s) { s.useSnapshot = true; }));
    f.start();
    f.watcher->pollNow();
    // Each copy starts from an empty folder.
    std::string marker = f.fx.supportDirectory() + "/snapshot/marker";
    // The folder exists because the first poll has copied into it. The marker is not part of a
    // snapshot, so it lasts exactly until the next copy is made.
    ASSERT_TRUE(platform::writeFileAtomically(marker, "", 0600));
    f.watcher->pollNow();
    f.watcher->pollNow();
    EXPECT_TRUE(fs::exists(marker)) << "nothing changed, nothing copied";

    int64_t id = f.add();
    f.watcher->pollNow();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(idsOf(f.published(), "message"), std::vector<int64_t>{id});
}

TEST(MessageWatcher, TheLooksAfterAChangeDoNotBringTheFailureReportsSooner) {
    WatcherFixture f;
    f.hideDatabase();
    f.start({1h, true});
    ASSERT_TRUE(f.watcher->isWatchingFiles());
    // Each change is looked at again up to ten times: counted, they would bring the report of the 30th.
    uint64_t before = f.watcher->pollCount();
    // Each write lands beside the place of the missing chat.db and sets off the watch, although
    // there is no database to read.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(platform::writeFileAtomically(f.fx.databasePath() + "-journal", "x", 0600));
        std::this_thread::sleep_for(150ms);
    }
    // Fifteen polls from five changes show that changes really are looked at more than once;
    // otherwise the empty error list below would prove little.
    EXPECT_TRUE(eventually([&] { return f.watcher->pollCount() >= before + 15; }))
        << f.watcher->pollCount() - before;
    EXPECT_TRUE(f.reported().empty());
    // A poll asked for directly does count, and as the first failure it is reported at once.
    f.watcher->pollNow();
    EXPECT_EQ(f.reported().size(), 1u);
}

TEST(MessageWatcher, AMessagesFolderThatAppearsLateIsWatchedOnceItExists) {
    WatcherFixture f;
    std::string folder = f.fx.home() + "/Library/Later";
    auto later = std::make_unique<ChatDatabase>(folder + "/chat.db", f.fx.home(), f.fx.config(),
                                                f.fx.supportDirectory());
    f.database.swap(later);
    // The short interval matters here: while the folder is missing no file event can arrive, so it
    // is the timer that brings the watcher back to try again.
    f.start({20ms, true});
    EXPECT_FALSE(f.watcher->isWatchingFiles());
    fs::create_directories(folder);
    fs::copy_file(f.fx.databasePath(), folder + "/chat.db");
    EXPECT_TRUE(eventually([&] { return f.watcher->isWatchingFiles(); }));
    f.watcher->stop();
    // stop() ends the file watch along with the polling.
    EXPECT_FALSE(f.watcher->isWatchingFiles());
    auto reported = f.reported();
    // The watch could not be set up until the folder appeared, yet one report is expected however
    // many polls passed by then.
    EXPECT_EQ(std::count_if(reported.begin(), reported.end(),
                            [](const std::string& text) { return text.rfind("could not watch ", 0) == 0; }),
              1);
}

TEST(MessageWatcher, AnOlderCopyPutBackPublishesOnlyWhatNoClientHadWithItsIds) {
    // More messages than a window of the newest would remember: the copy's oldest are old too.
    WatcherFixture f;
    f.addMany(4200);
    f.start();
    f.watcher->pollNow();
    // Moves the whole log into chat.db and empties it, so that copying that single file takes all
    // 4200 messages along.
    f.fx.writer().execute("PRAGMA wal_checkpoint(TRUNCATE);");
    f.fx.closeWriter();
    const std::string copy = f.fx.databasePath() + ".copy";
    fs::copy_file(f.fx.databasePath(), copy);
    f.fx.reopenWriter();
    // These get ids 4201 to 4500 and are missing from the copy made above.
    f.addMany(300);
    f.watcher->pollNow();
    // One pollNow() is expected to bring all 300, although that is more than a page of 200 rows.
    ASSERT_EQ(idsOf(f.published(), "message").size(), 300u);

    f.fx.closeWriter();
    fs::remove(f.fx.databasePath() + "-wal");
    fs::remove(f.fx.databasePath() + "-shm");
    fs::rename(copy, f.fx.databasePath());
    f.fx.reopenWriter();
    int64_t fresh = f.add();
    // The copy ends at 4200, so the new message takes an id that a different message was already
    // published under. Neither the id nor the old position of 4500 can tell that it is new.
    ASSERT_EQ(fresh, 4201);
    f.watcher->pollNow();
    // Sends the marker itself instead of calling published(), because the check below needs the
    // raw frame, which Event does not keep.
    f.bus.send("marker", Json::object());
    std::vector<int64_t> ids;
    for (auto frame = f.client.nextEvent(); frame && frame->event != "marker"; frame = f.client.nextEvent()) {
        EXPECT_NE(
            frame->raw.find("\nid: " + std::to_string(Json::parse(frame->data)["id"].get<int64_t>()) + "\n"),
            std::string::npos)
            << "a client resumes from its id: " << frame->raw;
        ids.push_back(Json::parse(frame->data)["id"].get<int64_t>());
    }
    // The 4200 messages of the copy were there before the first start and stay unpublished,
    // although the file was replaced and the position lies elsewhere.
    EXPECT_EQ(ids, std::vector<int64_t>{fresh});
}

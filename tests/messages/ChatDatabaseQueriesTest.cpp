/*
 * Checks the read queries of ChatDatabase against small message databases that the tests write row
 * by row. A MessagesFixture supplies the writer and opens the database under test; the insert
 * calls return row ids, and the tests compare the records they read back with those ids. Two
 * fixture classes share data among tests, one for the conversation list and one for message
 * paging, while the remaining tests build their own. Several tests add rows after the database was
 * opened, so an open connection has to show what the writer commits later. test::must unwraps the
 * query results.
 */
#include "messages/AttributedBody.h"
#include "sample/TypedStream.h"
#include "support/MessagesFixture.h"
#include "support/ResultValue.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using test::MessagesFixture;
using Writer = sample::MessagesDatabaseWriter;

// Stored dates count from 2001, so an expectation built here differs from the column value by the
// epoch offset, and by the unit where the column holds nanoseconds.
Date unix(int64_t seconds) {
    return Date(std::chrono::seconds(seconds));
}

// The attributed-body reader is built separately; cases that need it run once it is in the build.
bool attributedBodiesAreRead() {
    // Only the presence of a result is tested, not its content: a reader that returned the wrong
    // text would still let the dependent tests run, and they would report it.
    return AttributedBody::extractText(sample::TypedStream::attributedString("probe")).has_value();
}

// Keeps the order of the query, so one comparison with a literal list checks both which
// conversations came and in what order.
std::vector<std::string> guidsOf(const std::vector<ChatSummary>& chats) {
    std::vector<std::string> out;
    for (const auto& chat : chats)
        out.push_back(chat.guid);
    return out;
}

// Repeated ids are kept: a message that belongs to two conversations comes as two rows, and the
// paging tests count on seeing both.
std::vector<int64_t> idsOf(const std::vector<Message>& messages) {
    std::vector<int64_t> out;
    for (const auto& message : messages)
        out.push_back(message.id);
    return out;
}

// Three conversations in different states: a group with two unread received messages, a direct one
// whose last message was sent by the user, and one without messages. GoogleTest builds a new
// fixture object for each test, so rows added by one test do not reach another.
class ChatListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Handles come first because the conversations and messages below refer to them by row id.
        alice = fx.addHandle("+15550001");
        bob = fx.addHandle("bob@example.com");
        withAlice = fx.writer().addChat(
            {.guid = "iMessage;-;+15550001", .chatIdentifier = "+15550001", .handles = {alice}});
        group = fx.writer().addChat({.guid = "iMessage;+;chat100",
                                     .chatIdentifier = "chat100",
                                     .displayName = "Climbing",
                                     .style = Writer::groupStyle,
                                     .handles = {alice, bob}});
        // With a null service and no handles, this row exercises two fallbacks: the service reads
        // as iMessage and the participant list is filled from the chat identifier.
        empty = fx.writer().addChat(
            {.guid = "SMS;-;+15550999", .chatIdentifier = "+15550999", .serviceName = {}});
        // Rows from addText do not count as unread here, which keeps this conversation at 0. The
        // two addMessage rows further down leave isRead at its default and give the group its
        // count of 2.
        fx.addText(withAlice, "older", 1700000000);
        lastToAlice = fx.addText(withAlice, "see you", 1700000500, true);
        unreadOne = fx.writer().addMessage(
            {.text = "first", .handleId = bob, .date = fx.at(1700001000), .chats = {group}});
        unreadTwo = fx.writer().addMessage(
            {.text = "second", .handleId = bob, .date = fx.at(1700002000), .chats = {group}});
        // Rows that a test adds later are committed through the writer while this connection
        // exists, and its queries must still see them.
        db = fx.openDatabase();
    }
    // Declared before db and therefore destroyed after it: the database goes away while the files
    // and the configuration it was opened with still exist.
    MessagesFixture fx;
    int64_t alice = 0, bob = 0, withAlice = 0, group = 0, empty = 0, lastToAlice = 0, unreadOne = 0,
            unreadTwo = 0;
    std::unique_ptr<ChatDatabase> db;
};

// The group leads with 1700002000, the direct conversation follows with 1700000500, and the third
// has no date to sort by and comes last. The other tests of this fixture use the same positions 0,
// 1 and 2.
TEST_F(ChatListTest, ListsNewestConversationFirstWithItsLastMessageAndConversationsWithoutMessagesLast) {
    auto chats = test::must(db->chats({.limit = 200}, {}));
    ASSERT_EQ(guidsOf(chats),
              (std::vector<std::string>{"iMessage;+;chat100", "iMessage;-;+15550001", "SMS;-;+15550999"}));

    const ChatSummary& g = chats[0];
    EXPECT_EQ(g.id, group);
    EXPECT_TRUE(g.isGroup);
    EXPECT_EQ(g.displayName, "Climbing");
    EXPECT_EQ(g.participants, (std::vector<std::string>{"+15550001", "bob@example.com"}));
    EXPECT_EQ(g.lastMessageId, unreadTwo);
    EXPECT_EQ(g.lastMessageText, "second");
    EXPECT_EQ(g.lastMessageDate, unix(1700002000));
    // The optional flags are compared with == and not tested as conditions, because an optional
    // that holds false converts to true. The comparison also fails when the value is absent, which
    // is a different answer from false.
    EXPECT_EQ(g.lastMessageIsFromMe, false);
    EXPECT_EQ(g.unreadCount, 2);
    EXPECT_EQ(g.isFiltered, false);
    EXPECT_EQ(g.isJunk, false);

    EXPECT_FALSE(chats[1].isGroup);
    EXPECT_EQ(chats[1].lastMessageIsFromMe, true);
    EXPECT_EQ(chats[1].unreadCount, 0);

    const ChatSummary& e = chats[2];
    EXPECT_EQ(e.service, "iMessage") << "a NULL service reads as iMessage";
    EXPECT_EQ(e.participants, std::vector<std::string>{"+15550999"});
    // Without a message all four last-message fields are absent together, while the unread count
    // is a plain 0.
    EXPECT_EQ(e.lastMessageId, std::nullopt);
    EXPECT_EQ(e.lastMessageDate, std::nullopt);
    EXPECT_EQ(e.lastMessageText, std::nullopt);
    EXPECT_EQ(e.lastMessageIsFromMe, std::nullopt);
    EXPECT_EQ(e.unreadCount, 0);
}

// Two rows separate the sort keys. "tie" shares 1700002000 with unreadTwo and wins through its
// higher row id; "back-dated" has the highest row id of all but loses because its date is earlier.
// Sorting by row id alone would pick the wrong one.
TEST_F(ChatListTest, TheLastMessageIsTheLatestByDateThenByRowId) {
    int64_t sameDate = fx.writer().addMessage({.text = "tie", .date = fx.at(1700002000), .chats = {group}});
    fx.writer().addMessage({.text = "back-dated", .date = fx.at(1600000000), .chats = {group}});
    auto chats = test::must(db->chats({.limit = 1}, {}));
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].lastMessageId, sameDate);
}

// Each added row fails one condition: the first is the user's own, the second has a nonzero item
// type, the third is already read. All are newer than the fixture's messages, so the group stays
// first and its count must remain at the original 2.
TEST_F(ChatListTest, UnreadCountsOnlyReceivedUnreadOrdinaryMessages) {
    fx.writer().addMessage({.text = "mine", .isFromMe = true, .date = fx.at(1700003000), .chats = {group}});
    fx.writer().addMessage({.date = fx.at(1700003001), .itemType = 1, .chats = {group}});
    fx.writer().addMessage({.text = "seen", .isRead = true, .date = fx.at(1700003002), .chats = {group}});
    EXPECT_EQ(test::must(db->chats({.limit = 1}, {}))[0].unreadCount, 2);
}

// The counts are kept between requests on one connection; each commit of another writer must still show.
TEST_F(ChatListTest, UnreadCountsFollowMessagesReadAndArrivingBetweenRequests) {
    // Row 0 is the group under both searches: without one it is the newest conversation, and
    // "Climb" matches nothing else.
    auto unreadOf = [&](const std::optional<std::string>& search) {
        return test::must(db->chats({.limit = 10, .search = search}, {}))[0].unreadCount;
    };
    // Both forms of the list are tried, so a count kept for one of them cannot go stale unnoticed.
    // The first pass goes 2, 1, 2 and the second repeats it on the rows the first one left.
    for (const auto& search : {std::optional<std::string>{}, std::optional<std::string>{"Climb"}}) {
        SCOPED_TRACE(search.value_or("recent list"));
        int64_t before = unreadOf(search);
        fx.writer().markRead(unreadOne, fx.at(1700002500));
        EXPECT_EQ(unreadOf(search), before - 1);
        // The new id replaces unreadOne so that the next pass has an unread message to mark.
        // Marking the old one again would change nothing, and the expected drop by one would not
        // happen.
        unreadOne = fx.writer().addMessage(
            {.text = "third", .handleId = bob, .date = fx.at(1700002600), .chats = {group}});
        EXPECT_EQ(unreadOf(search), before);
        // The mark sits on unreadTwo, which is itself still unread but not above the mark, so only
        // "third" counts.
        EXPECT_EQ(
            test::must(db->chats({.limit = 10, .search = search}, {{"iMessage;+;chat100", unreadTwo}}))[0]
                .unreadCount,
            1)
            << "a read position above the older unread counts only the newer";
    }
}

// A limit below 1 becomes 1 and a negative offset becomes 0. Limit 2 with offset 1 skips the group
// and returns the other two; offset 3 passes the end and gives an empty list, not an error. With
// three conversations a limit of 5000 merely returns them all; its upper bound is checked in a
// later test.
TEST_F(ChatListTest, LimitsAndOffsetsAreClamped) {
    struct Case {
        int64_t limit, offset;
        size_t count;
        const char* first;
    } cases[] = {
        {0, 0, 1, "iMessage;+;chat100"},    {-4, 0, 1, "iMessage;+;chat100"},
        {2, 1, 2, "iMessage;-;+15550001"},  {5000, 0, 3, "iMessage;+;chat100"},
        {200, -3, 3, "iMessage;+;chat100"}, {200, 3, 0, nullptr},
    };
    for (const auto& c : cases) {
        auto chats = test::must(db->chats({.limit = c.limit, .offset = c.offset}, {}));
        ASSERT_EQ(chats.size(), c.count) << c.limit << " " << c.offset;
        if (c.first) {
            EXPECT_EQ(chats[0].guid, c.first);
        }
    }
}

// The search is a substring match in which % and _ keep their SQL LIKE meaning. "ref_50_" finds
// both added rows, since the first _ stands for the dash and the last for 0 or x, whereas "-500"
// finds only the one that contains it literally.
TEST_F(ChatListTest, SearchMatchesNameOrIdentifierIgnoringAsciiCaseAndItsWildcardsAreNotEscaped) {
    fx.writer().addChat({.guid = "g500", .chatIdentifier = "ref-500"});
    fx.writer().addChat({.guid = "g50x", .chatIdentifier = "ref-50x"});
    struct Case {
        std::optional<std::string> search;
        std::vector<std::string> guids;
    } cases[] = {
        {"climb", {"iMessage;+;chat100"}}, {"5550001", {"iMessage;-;+15550001"}},
        {"-50%", {"g500", "g50x"}},        {"-500", {"g500"}},
        {"ref_50_", {"g500", "g50x"}},     {" \t ", {}}, // blanks only: no condition
        {"nothing like it", {}},
    };
    for (const auto& c : cases) {
        auto found = guidsOf(test::must(db->chats({.limit = 200, .search = c.search}, {})));
        // A search made only of blanks sets no condition, so the three conversations of the
        // fixture and the two added here all come back. The empty guid list in that case is a
        // placeholder and is not compared.
        if (c.search->find_first_not_of(" \t") == std::string::npos) {
            EXPECT_EQ(found.size(), 5u);
            continue;
        }
        // Sorted because the two added conversations have no messages, and this test makes no
        // claim about their order.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.guids) << *c.search;
    }
}

// A read position is a message id per conversation guid: unread messages with ids up to it stop
// counting. With group messages unreadOne, unreadTwo and third all unread, a mark at unreadOne
// leaves 2, at unreadTwo 1, and at third 0. A mark of 0 or one for an unknown guid leaves the
// stored counts alone.
TEST_F(ChatListTest, ReadMarksLowerUnreadCountsAndNeverRaiseThem) {
    int64_t third = fx.writer().addMessage({.text = "third", .date = fx.at(1700004000), .chats = {group}});
    // This row has a higher id than lastToAlice but an earlier date, so lastToAlice remains the
    // last message of the conversation. A mark there brings the count to 0, although the unread
    // row's id lies above the mark.
    fx.writer().addMessage({.text = "unread alice", .date = fx.at(1600000000), .chats = {withAlice}});
    struct Case {
        const char* what;
        ChatDatabase::ReadPositions marks;
        int64_t groupUnread, aliceUnread;
    } cases[] = {
        {"no marks", {}, 3, 1},
        {"mark at the last message", {{"iMessage;+;chat100", third}}, 0, 1},
        {"mark past the last message", {{"iMessage;+;chat100", third + 100}}, 0, 1},
        {"mark below: only newer ones count", {{"iMessage;+;chat100", unreadOne}}, 2, 1},
        {"mark below everything", {{"iMessage;+;chat100", 0}}, 3, 1},
        {"marks on two conversations",
         {{"iMessage;+;chat100", unreadTwo}, {"iMessage;-;+15550001", lastToAlice}},
         1,
         0},
        {"a mark for an unknown conversation", {{"nope", 1}}, 3, 1},
    };
    // The positions are fixed for all cases: the group has the newest message, and the row added
    // for the other conversation is too old to move it.
    for (const auto& c : cases) {
        auto chats = test::must(db->chats({.limit = 200}, c.marks));
        ASSERT_EQ(chats.size(), 3u);
        EXPECT_EQ(chats[0].unreadCount, c.groupUnread) << c.what;
        EXPECT_EQ(chats[1].unreadCount, c.aliceUnread) << c.what;
    }
}

// The whole record is compared, so the single lookup and the list must agree on every compared
// field, including the unread count lowered by the mark.
TEST_F(ChatListTest, OneConversationIsFoundByGuidWithTheSameRecordAndMarks) {
    auto listed = test::must(db->chats({.limit = 200}, {{"iMessage;+;chat100", unreadOne}}));
    auto one = test::must(db->chat("iMessage;+;chat100", {{"iMessage;+;chat100", unreadOne}}));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, listed[0]);
    // This conversation has no handles; its identifier stands in as the only participant, as it
    // does in the list.
    EXPECT_EQ(test::must(db->chat("SMS;-;+15550999", {}))->participants,
              std::vector<std::string>{"+15550999"});
    EXPECT_EQ(test::must(db->chat("iMessage;+;CHAT100", {})), std::nullopt) << "guids compare exactly";
    EXPECT_EQ(test::must(db->chat("unknown", {})), std::nullopt);
}

// The list stops at 1000 rows whatever limit is asked for. Of the 1001 conversations, chat-0 has
// the earliest message and falls off the end, so a lookup that searched the list would miss it.
TEST(ChatLookup, AConversationOlderThanTheThousandNewestIsStillFound) {
    MessagesFixture fx;
    // The inserts are grouped into one batch instead of being issued as 2002 separate writes.
    fx.writer().batch([&] {
        for (int i = 0; i < 1001; ++i) {
            int64_t chat = fx.addChat("chat-" + std::to_string(i));
            fx.addText(chat, "hello " + std::to_string(i), 1700000000 + i);
        }
    });
    auto db = fx.openDatabase();
    EXPECT_EQ(test::must(db->chats({.limit = 5000}, {})).size(), 1000u);
    auto oldest = test::must(db->chat("chat-0", {}));
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->lastMessageText, "hello 0");
}

TEST(ChatListText, TheLastMessageTextComesFromTheAttributedBodyWhenTheTextColumnIsEmpty) {
    if (!attributedBodiesAreRead())
        GTEST_SKIP() << "the attributed-body reader is not in this build";
    MessagesFixture fx;
    int64_t chat = fx.addChat("c");
    // No text is given, only the attributed body, so the expected string can come from nowhere
    // else.
    fx.writer().addMessage(
        {.attributedText = "only in the body", .date = fx.at(1700000000), .chats = {chat}});
    EXPECT_EQ(test::must(fx.openDatabase()->chats({.limit = 10}, {}))[0].lastMessageText, "only in the body");
}

// Ten messages with rising ids and dates, dealt out in turn to two conversations. ids holds them
// in insertion order, so ids[0] is "message 1" and ids[9] is "message 10".
class MessageQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        handle = fx.addHandle("+15550001");
        chat = fx.addChat("iMessage;-;+15550001", {handle});
        other = fx.addChat("iMessage;+;chat2");
        fx.writer().batch([&] {
            // Odd numbers go to chat and even ones to other. In terms of positions in ids this is
            // reversed: chat owns 0, 2, 4, 6, 8 and other owns 1, 3, 5, 7, 9.
            for (int i = 1; i <= 10; ++i)
                ids.push_back(
                    fx.addText(i % 2 ? chat : other, "message " + std::to_string(i), 1700000000 + i));
        });
        db = fx.openDatabase();
    }
    // The range is half open: slice(7, 10) is ids[7], ids[8] and ids[9]. The end may equal the
    // size but must not exceed it.
    std::vector<int64_t> slice(size_t from, size_t to) { return {ids.begin() + from, ids.begin() + to}; }
    MessagesFixture fx;
    int64_t handle = 0, chat = 0, other = 0;
    std::vector<int64_t> ids;
    std::unique_ptr<ChatDatabase> db;
};

// The result is ascending in each case, but the end from which the limit cuts depends on the
// bounds. Without an after id the rows nearest the upper end are kept: before ids[5] with limit 3
// gives ids[2] to ids[4]. With one, the rows just above it are kept: after ids[2] gives ids[3] to
// ids[5]. Both bounds exclude the id they name, and a limit below 1 counts as 1.
TEST_F(MessageQueryTest, PagesComeInAscendingIdOrder) {
    struct Case {
        const char* what;
        int64_t limit;
        std::optional<int64_t> before, after;
        std::vector<int64_t> expected;
    } cases[] = {
        {"newest page", 3, std::nullopt, std::nullopt, slice(7, 10)},
        {"page before an id", 3, ids[5], std::nullopt, slice(2, 5)},
        {"page after an id", 3, std::nullopt, ids[2], slice(3, 6)},
        {"between two ids", 50, ids[7], ids[2], slice(3, 7)},
        {"limit 0 gives one", 0, std::nullopt, std::nullopt, slice(9, 10)},
        {"negative limit gives one", -1, std::nullopt, ids[0], slice(1, 2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            idsOf(test::must(db->messages({.limit = c.limit, .beforeId = c.before, .afterId = c.after}))),
            c.expected)
            << c.what;
}

// An unknown guid gives an empty list and not an error, so a caller cannot tell it from a
// conversation without messages by this query alone.
TEST_F(MessageQueryTest, AConversationGuidSelectsItsMessages) {
    auto list = test::must(db->messages({.chatGuid = "iMessage;-;+15550001", .limit = 50}));
    EXPECT_EQ(idsOf(list), (std::vector<int64_t>{ids[0], ids[2], ids[4], ids[6], ids[8]}));
    EXPECT_EQ(list[0].chatGuid, "iMessage;-;+15550001");
    EXPECT_EQ(list[0].chatId, chat);
    EXPECT_TRUE(test::must(db->messages({.chatGuid = "unknown", .limit = 50})).empty());
}

// The limit counts messages, not rows. With limit 2 the newest page has three rows: the last
// fixture message and two for the shared one. Counting rows would split the shared message across
// pages, and a client that continues from its id would lose one of its conversations.
TEST_F(MessageQueryTest, AMessageInTwoConversationsComesOncePerConversationAndCountsOnceInTheLimit) {
    int64_t both =
        fx.writer().addMessage({.text = "to both", .date = fx.at(1800000000), .chats = {chat, other}});
    // The attachment belongs to the message, so each of its two rows must carry it once; a join
    // across both conversations could otherwise double it or leave it on one row.
    fx.writer().addAttachment(both, {.transferName = "a.jpg", .mimeType = "image/jpeg"});
    // The newest page and the next page both hold all of its rows.
    EXPECT_EQ(idsOf(test::must(db->messages({.limit = 2}))), (std::vector<int64_t>{ids.back(), both, both}));
    auto list = test::must(db->messages({.limit = 1, .afterId = ids.back()}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, both);
    EXPECT_EQ(list[1].id, both);
    EXPECT_NE(list[0].chatGuid, list[1].chatGuid);
    EXPECT_EQ(list[0].attachments, list[1].attachments);
    EXPECT_EQ(list[1].attachments.size(), 1u);
}

// "MESSAGE 1" matches "message 1" and also "message 10", since the search looks for a substring.
TEST_F(MessageQueryTest, SearchMatchesTextIgnoringAsciiCaseAndBlankSearchesMatchEverything) {
    auto found = test::must(db->messages({.limit = 50, .search = std::string("MESSAGE 1")}));
    EXPECT_EQ(idsOf(found), (std::vector<int64_t>{ids[0], ids[9]}));
    EXPECT_EQ(test::must(db->messages({.limit = 50, .search = std::string("  ")})).size(), 10u);
    // All three filters apply together: the conversation holds messages 2, 4, 6, 8 and 10, the
    // text matches each of them, and the exclusive upper bound removes 10.
    auto inChat = test::must(db->messages(
        {.chatGuid = "iMessage;+;chat2", .limit = 50, .beforeId = ids[9], .search = std::string("message")}));
    EXPECT_EQ(idsOf(inChat), (std::vector<int64_t>{ids[1], ids[3], ids[5], ids[7]}));
}

// Both searches expect the same message, first by a plain substring in another case, then by a
// pattern where _ stands for the i and % for the words between. Body text must therefore follow
// the same matching rules as the text column.
TEST_F(MessageQueryTest, SearchAlsoFindsTextThatLivesOnlyInTheAttributedBody) {
    if (!attributedBodiesAreRead())
        GTEST_SKIP() << "the attributed-body reader is not in this build";
    int64_t hidden = fx.writer().addMessage(
        {.attributedText = "Dinner at Noon?", .date = fx.at(1800000000), .chats = {chat}});
    fx.writer().addMessage({.attributedText = "something else", .date = fx.at(1800000001), .chats = {chat}});
    auto found = test::must(
        db->messages({.chatGuid = "iMessage;-;+15550001", .limit = 50, .search = std::string("at noon")}));
    EXPECT_EQ(idsOf(found), std::vector<int64_t>{hidden});
    EXPECT_EQ(found[0].text, "Dinner at Noon?");
    EXPECT_EQ(idsOf(test::must(db->messages({.limit = 50, .search = std::string("d_nner%noon")}))),
              std::vector<int64_t>{hidden});
}

// Each column is given a value that differs from an empty row wherever possible, so a field that
// is not read shows up in the comparison of the whole record.
TEST(MessageRecord, MapsEveryColumnOfTheCurrentSchema) {
    MessagesFixture fx;
    int64_t handle = fx.writer().addHandle({.address = "+15550002"});
    int64_t chat = fx.addChat("c", {handle});
    // dateDelivered is stored in whole seconds, 1700000030 - 978307200 = 721692830, while the
    // other two dates go through fx.at and are in nanoseconds. One row thus checks that the unit
    // is decided for each value separately.
    int64_t id = fx.writer().addMessage({.guid = "M1",
                                         .text = "Loved \"hi\"",
                                         .subject = "Re",
                                         .handleId = handle,
                                         .service = "SMS",
                                         .isFromMe = true,
                                         .isRead = true,
                                         .isDelivered = true,
                                         .isSent = true,
                                         .date = fx.at(1700000000),
                                         .dateRead = fx.at(1700000060),
                                         .dateDelivered = 1700000030 - ChatDatabase::appleEpochOffset,
                                         .associatedMessageGuid = "p:0/M0",
                                         .associatedMessageType = 2000,
                                         .threadOriginatorGuid = "M0",
                                         .replyToGuid = "M0",
                                         .expressiveSendStyleId = "com.apple.MobileSMS.expressivesend.impact",
                                         .balloonBundleId = "com.apple.messages.URLBalloonProvider",
                                         .isAudioMessage = true,
                                         .isSpam = true,
                                         .chats = {chat}});
    auto list = test::must(fx.openDatabase()->messages({.limit = 1}));
    ASSERT_EQ(list.size(), 1u);
    Message expected{.id = id,
                     .guid = "M1",
                     .chatGuid = "c",
                     .chatId = chat,
                     .text = "Loved \"hi\"",
                     .subject = "Re",
                     .handle = "+15550002",
                     .service = "SMS",
                     .isFromMe = true,
                     .isRead = true,
                     .isDelivered = true,
                     .isSent = true,
                     .isAudioMessage = true,
                     .date = unix(1700000000),
                     .dateRead = unix(1700000060),
                     .dateDelivered = unix(1700000030),
                     .threadOriginatorGuid = "M0",
                     .replyToGuid = "M0",
                     .associatedMessageGuid = "p:0/M0",
                     .associatedMessageType = 2000,
                     .expressiveSendStyleId = "com.apple.MobileSMS.expressivesend.impact",
                     .balloonBundleId = "com.apple.messages.URLBalloonProvider",
                     .isSpam = true,
                     .linkPreview = std::nullopt,
                     .attachments = {}};
    EXPECT_EQ(list[0], expected);
}

// Separates absent from zero. Optional dates, the missing conversation and empty strings become
// nullopt, but date and associatedMessageType are not optional and read as the Unix epoch and 0.
// isSpam is false and not absent because this schema has the column.
TEST(MessageRecord, UnsetDatesEmptyGuidsAndMissingConversationsReadAsAbsent) {
    MessagesFixture fx;
    fx.writer().addMessage(
        {.guid = "lonely", .service = {}, .associatedMessageGuid = "", .balloonBundleId = ""});
    auto list = test::must(fx.openDatabase()->messages({.limit = 5}));
    ASSERT_EQ(list.size(), 1u);
    const Message& m = list[0];
    EXPECT_EQ(m.date, unix(0));
    EXPECT_EQ(m.dateRead, std::nullopt);
    EXPECT_EQ(m.dateDelivered, std::nullopt);
    EXPECT_EQ(m.chatGuid, std::nullopt);
    EXPECT_EQ(m.chatId, std::nullopt);
    EXPECT_EQ(m.handle, std::nullopt);
    EXPECT_EQ(m.service, std::nullopt);
    EXPECT_EQ(m.text, std::nullopt);
    EXPECT_EQ(m.associatedMessageGuid, std::nullopt);
    EXPECT_EQ(m.associatedMessageType, 0);
    EXPECT_EQ(m.balloonBundleId, std::nullopt);
    EXPECT_EQ(m.isSpam, false);
}

// The message without attachments is there to show that rows are assigned to their own message and
// do not spill into the next.
TEST(MessageAttachments, AreListedInJoinOrderWithDisplayNamesAndApiUrls) {
    MessagesFixture fx;
    int64_t chat = fx.addChat("c");
    int64_t first = fx.addText(chat, "photos", 1700000000);
    int64_t second = fx.addText(chat, "none", 1700000001);
    auto& w = fx.writer();
    int64_t a = w.addAttachment(first, {.guid = "A",
                                        .filename = "~/Library/Messages/Attachments/ab/IMG_1.HEIC",
                                        .transferName = "IMG_1.HEIC",
                                        .mimeType = "image/heic",
                                        .uti = "public.heic",
                                        .totalBytes = 12345});
    int64_t b = w.addAttachment(first, {.guid = "B",
                                        .filename = "~/Library/Messages/Attachments/cd/sticker.png",
                                        .mimeType = "image/png",
                                        .isSticker = true});
    int64_t c = w.addAttachment(first, {.guid = "C"});
    auto list = test::must(fx.openDatabase()->messages({.limit = 5}));
    ASSERT_EQ(idsOf(list), (std::vector<int64_t>{first, second}));
    EXPECT_TRUE(list[1].attachments.empty());
    ASSERT_EQ(list[0].attachments.size(), 3u);
    // The values follow the member order of Attachment. The address is built from the row id and
    // not from the guid "A".
    EXPECT_EQ(list[0].attachments[0], (Attachment{a, "A", "IMG_1.HEIC", "image/heic", "public.heic", 12345,
                                                  false, "/api/v1/attachments/" + std::to_string(a)}));
    // The transfer name wins when there is one; this row has only a path. The third attachment has
    // neither, so its name stays absent instead of becoming an empty string.
    EXPECT_EQ(list[0].attachments[1].filename, "sticker.png")
        << "falls back to the stored path's last component";
    EXPECT_TRUE(list[0].attachments[1].isSticker);
    EXPECT_EQ(list[0].attachments[1].id, b);
    EXPECT_EQ(list[0].attachments[2].id, c);
    EXPECT_EQ(list[0].attachments[2].filename, std::nullopt);
    EXPECT_EQ(list[0].attachments[2].mimeType, std::nullopt);
    EXPECT_EQ(list[0].attachments[2].totalBytes, 0);
}

// The database is opened before the rows are written, so the second answer also shows that the
// first one, 0, was not kept.
TEST(LatestMessageId, IsTheHighestRowIdOrZeroForAnEmptyTable) {
    MessagesFixture fx;
    auto db = fx.openDatabase();
    EXPECT_EQ(test::must(db->latestMessageId()), 0);
    int64_t chat = fx.addChat("c");
    fx.addText(chat, "a", 1);
    int64_t last = fx.addText(chat, "b", 2);
    EXPECT_EQ(test::must(db->latestMessageId()), last);
}

// The limit goes by SQLite's rules here, unlike in the message query: 0 returns nothing and a
// negative limit means no limit, where messages() would return one row for both.
TEST(ReadStates, ListStatesAboveTheAfterIdInAscendingOrderWithSQLiteLimits) {
    MessagesFixture fx;
    int64_t chat = fx.addChat("c");
    int64_t first = fx.addText(chat, "a", 1700000000);
    int64_t mine = fx.writer().addMessage({.text = "b",
                                           .isFromMe = true,
                                           .isDelivered = true,
                                           .isSent = true,
                                           .date = fx.at(1700000001),
                                           .dateDelivered = fx.at(1700000002),
                                           .chats = {chat}});
    fx.writer().markRead(mine, fx.at(1700000100));
    // Belongs to no conversation, yet must be listed, with an absent guid; an inner join on
    // conversations would drop it.
    int64_t loose = fx.writer().addMessage({.text = "c"});
    auto db = fx.openDatabase();

    auto all = test::must(db->readStates(0, 1000));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (ReadState{first, "c", false, true, false, std::nullopt, std::nullopt}));
    EXPECT_EQ(all[1], (ReadState{mine, "c", true, true, true, unix(1700000100), unix(1700000002)}));
    EXPECT_EQ(all[2], (ReadState{loose, std::nullopt, false, false, false, std::nullopt, std::nullopt}));
    EXPECT_TRUE(test::must(db->readStates(0, 0)).empty());
    // The after id is exclusive: of the three rows, mine and loose remain.
    EXPECT_EQ(test::must(db->readStates(first, -1)).size(), 2u);
    EXPECT_EQ(test::must(db->readStates(0, 1))[0].id, first);
}

// The address inserted first sorts after the second one as text, so an alphabetical order would
// reverse the list and fail.
TEST(Handles, AreListedByRowId) {
    MessagesFixture fx;
    int64_t b = fx.writer().addHandle(
        {.address = "b@example.com", .service = "iMessage", .uncanonicalizedId = "B@Example.com"});
    int64_t a = fx.writer().addHandle({.address = "+15550003", .service = "SMS"});
    auto handles = test::must(fx.openDatabase()->handles());
    EXPECT_EQ(handles, (std::vector<HandleInfo>{{b, "b@example.com", "iMessage", "B@Example.com"},
                                                {a, "+15550003", "SMS", std::nullopt}}));
}

} // namespace
} // namespace quorvel

// The conversation list, the read-mark recount and the message pages run faster statements than the
// plain ones that define their results; these tests hold the two to the same rows in the same order.
#include "messages/AttributedBody.h"
#include "support/MessagesFixture.h"
#include "support/ResultValue.h"

#include <gtest/gtest.h>
#include <random>
#include <set>

namespace quorvel {
namespace {

using test::MessagesFixture;
using Schema = MessagesFixture::Writer::Schema;
using Row = SQLiteDatabase::Row;
using Value = SQLiteDatabase::Value;

// Both sides share the production date expression, so a difference in the results points to the
// choice or order of rows and not to date conversion.
std::string unixDate(const std::string& x) {
    return ChatDatabase::unixDate(x);
}

// The defining conversation-list statement: the last message and the unread count of every conversation
// from a window and a grouped count over all messages.
std::string referenceChatList(const std::string& where, int64_t limit, int64_t offset) {
    // The window numbers each conversation's messages from the newest date down, a tie going to
    // the higher row id, and rn = 1 keeps one of them. The left joins keep conversations without
    // messages, whose unread count COALESCE turns into 0. The inner joins to message drop join
    // rows whose message is gone. The filter is placed after both joins and may name columns of c,
    // as the callers do.
    return "SELECT c.ROWID AS chat_id, c.guid AS guid, last.message_id AS last_message_id, " +
           unixDate("last.date") +
           " AS last_date, COALESCE(unread.n, 0) AS unread_count FROM chat c LEFT JOIN ( SELECT cmj.chat_id "
           "AS "
           "chat_id, m.ROWID AS message_id, m.text AS text, m.attributedBody AS attributedBody, m.is_from_me "
           "AS "
           "is_from_me, m.date AS date, ROW_NUMBER() OVER (PARTITION BY cmj.chat_id ORDER BY m.date DESC, "
           "m.ROWID "
           "DESC) AS rn FROM chat_message_join cmj JOIN message m ON m.ROWID = cmj.message_id ) last ON "
           "last.chat_id "
           "= c.ROWID AND last.rn = 1 LEFT JOIN ( SELECT cmj.chat_id AS chat_id, COUNT(*) AS n FROM "
           "chat_message_join cmj JOIN message m ON m.ROWID = cmj.message_id WHERE m.is_from_me = 0 AND "
           "m.is_read = "
           "0 AND m.item_type = 0 GROUP BY cmj.chat_id ) unread ON unread.chat_id = c.ROWID " +
           where + " ORDER BY last.date DESC NULLS LAST LIMIT " + std::to_string(limit) + " OFFSET " +
           std::to_string(offset) + ";";
}

// The part of a conversation row that both sides can produce. The defaulted comparison covers all
// four fields, the date included, although the printed form leaves the date out.
struct Listed {
    int64_t id;
    std::optional<int64_t> lastMessageId;
    std::optional<Date> lastDate;
    int64_t unread;
    bool operator==(const Listed&) const = default;
};

// Lets GoogleTest print readable rows when a comparison fails; -1 stands for a conversation
// without a last message.
std::ostream& operator<<(std::ostream& out, const Listed& l) {
    return out << "{chat " << l.id << " last " << l.lastMessageId.value_or(-1) << " unread " << l.unread
               << "}";
}

// Conversations without a last date come last in an order SQLite does not fix: they are compared as a set.
void expectSameList(std::vector<Listed> expected, std::vector<Listed> actual, const std::string& what) {
    // Cuts the undated rows off the list and returns their ids sorted. The partition must be
    // stable, since the order of the dated rows is what is being tested. For example, 5 dated, 9
    // undated, 3 dated, 2 undated leaves 5, 3 in the list and returns 2, 9.
    auto split = [](std::vector<Listed>& list) {
        auto tail = std::stable_partition(list.begin(), list.end(),
                                          [](const Listed& l) { return l.lastDate.has_value(); });
        std::vector<int64_t> undated;
        for (auto it = tail; it != list.end(); ++it)
            undated.push_back(it->id);
        list.erase(tail, list.end());
        std::sort(undated.begin(), undated.end());
        return undated;
    };
    // Both lists were passed by value and are shortened here, so the comparisons below see dated
    // rows in order and undated ones by id alone.
    auto expectedUndated = split(expected);
    auto actualUndated = split(actual);
    EXPECT_EQ(actual, expected) << what;
    EXPECT_EQ(actualUndated, expectedUndated) << what;
}

// On the current schema (whose join carries each message's date) and on one without that copy.
class QueryEquivalenceTest : public ::testing::TestWithParam<Schema> {
protected:
    void SetUp() override {
        // A fixed seed makes every run use the same data, because the standard defines the
        // sequence of mt19937. Adding, removing or reordering a draw changes all the rows after
        // it.
        std::mt19937 random(7);
        auto& w = fx.writer();
        w.batch([&] {
            for (int i = 0; i < 40; ++i)
                chats.push_back(w.addChat(
                    {.guid = "chat-" + std::to_string(i),
                     .chatIdentifier = i % 3 ? "+1555000" + std::to_string(i) : "group" + std::to_string(i),
                     .displayName = i % 5 == 0 ? std::optional<std::string>("Team " + std::to_string(i))
                                               : std::nullopt}));
            // These starting values are not used for a tie: the first one comes at i = 6, when the
            // loop has already stored the conversation and date of message 5.
            int64_t previousChat = chats[0];
            int64_t unread = 0;
            int64_t previousDate = 0;
            for (int i = 0; i < 700; ++i) {
                // Every seventh message shares its predecessor's date and conversation: ties broken by row
                // id.
                bool tie = i % 7 == 6;
                // On a tie the conversation is not drawn, so the generator advances one step less
                // for that message. Message 6, for instance, copies the conversation of message 5
                // and its date, 1600000300, and wins as last message by its higher row id alone.
                int64_t chat = tie ? previousChat : chats[random() % 36]; // the last four stay empty
                int64_t date = tie ? previousDate : fx.at(1600000000 + i * 60);
                std::string text = "message " + std::to_string(i) + (i % 11 == 0 ? " lunch" : "");
                bool isFromMe = random() % 3 == 0, isRead = random() % 3 == 0;
                int itemType = random() % 15 == 0 ? 2 : 0;
                // Uses the same three conditions as the reference count: received, not read, item
                // type 0. The total later decides how large the archive has to be.
                unread += !isFromMe && !isRead && itemType == 0;
                // Every fourth message has no plain text and carries its words only in the
                // attributed body. Message 44 thus contains "lunch" there alone, so a search has
                // to look into both columns to find it.
                int64_t id = w.addMessage({.text = i % 4 ? std::optional<std::string>(text) : std::nullopt,
                                           .attributedText = text,
                                           .isFromMe = isFromMe,
                                           .isRead = isRead,
                                           .date = date,
                                           .itemType = itemType,
                                           .chats = {chat}});
                ids.push_back(id);
                previousChat = chat;
                previousDate = date;
            }
            // A message in two conversations, undated messages, a join row whose message is gone, and the
            // newest message joined only to a conversation that is gone.
            w.addMessage({.text = "shared", .date = fx.at(1700000000), .chats = {chats[1], chats[2]}});
            // A stored date of 0 and a NULL date are different to SQL, which sorts NULL apart from
            // numbers, yet both have to end up as a conversation without a last date.
            w.addMessage({.text = "never dated", .date = 0, .chats = {chats[36]}});
            int64_t nullDated = w.addMessage({.text = "null date", .chats = {chats[37]}});
            w.execute("UPDATE message SET date = NULL WHERE ROWID = " + std::to_string(nullDated) + ";");
            // No message reaches id 999999: at most 700 unread ones give 9,000 archived rows on
            // top of the few hundred others. This conversation must therefore look as empty as one
            // without join rows.
            w.execute("INSERT INTO chat_message_join (chat_id, message_id) VALUES (" +
                      std::to_string(chats[38]) + ", 999999);");
            // It has the newest date of all, so a statement that starts from the newest messages
            // meets it first and has to pass over it without losing a place in the page.
            int64_t orphan = w.addMessage({.text = "to a deleted conversation", .date = fx.at(1800000000)});
            w.execute("INSERT INTO chat_message_join (chat_id, message_id) VALUES (99999, " +
                      std::to_string(orphan) + ");");
            // One old conversation with far more read messages than there are unread ones in all, so that
            // counting its unread messages by walking its entries costs more than looking up each unread.
            for (int64_t i = 0; i < unread * 10 + 2000; ++i)
                w.addMessage({.text = "archived " + std::to_string(i),
                              .isFromMe = true,
                              .isRead = true,
                              .date = fx.at(1500000000 + i),
                              .chats = {chats[0]}});
        });
        // Opened after the rows are written. The reference uses a connection of its own to the
        // same file, so the plain statements do not run through the class being tested.
        db = fx.openDatabase();
        reference = test::must(SQLiteDatabase::open(fx.databasePath()));
    }

    // Runs the plain statement and brings its rows into the compared form. The values in params
    // are bound to the placeholders in the filter, while limit and offset are written into the
    // text. A last date that is NULL or not later than the Apple epoch becomes no date. The two
    // dereferenced columns cannot be NULL: one is a row id, the other went through COALESCE.
    std::vector<Listed> referenceList(const std::string& where, std::vector<Value> params, int64_t limit,
                                      int64_t offset) {
        return test::must(reference->query<Listed>(
            referenceChatList(where, limit, offset), params, [](const Row& row) -> std::optional<Listed> {
                auto last = row.integer("last_date");
                return Listed{*row.integer("chat_id"), row.integer("last_message_id"),
                              last && *last > ChatDatabase::appleEpochOffset
                                  ? std::optional<Date>(Date(std::chrono::seconds(*last)))
                                  : std::nullopt,
                              *row.integer("unread_count")};
            }));
    }
    // Reduces the production result to the same four fields, leaving out names, texts and
    // participants.
    static std::vector<Listed> listed(const std::vector<ChatSummary>& chats) {
        std::vector<Listed> out;
        for (const auto& c : chats)
            out.push_back({c.id, c.lastMessageId, c.lastMessageDate, c.unreadCount});
        return out;
    }

    // The fixture creates its tables in the schema of the current test parameter. It is declared
    // first so that the two connections below are closed before it is destroyed.
    MessagesFixture fx{GetParam()};
    std::vector<int64_t> chats, ids;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<SQLiteDatabase> reference;
};

TEST_P(QueryEquivalenceTest, TheConversationListMatchesTheWindowStatement) {
    // With 40 conversations, offset 35 leaves a short page of 5, offset 39 a single row and offset
    // 45 none. The searches cover a difference in case ("team" for "Team 0") and the LIKE
    // wildcards, which keep their meaning: "group1_" finds group12, group15 and group18, and "%"
    // finds every conversation.
    struct Case {
        int64_t limit, offset;
        std::optional<std::string> search;
    } cases[] = {{200, 0, {}},       {1, 0, {}},          {5, 3, {}},          {10, 30, {}},
                 {10, 35, {}},       {3, 39, {}},         {5, 45, {}},         {200, 0, "team"},
                 {2, 1, "+1555000"}, {200, 0, "group1_"}, {200, 0, "nothing"}, {200, 4, "%"}};
    for (const auto& c : cases) {
        std::string where;
        std::vector<Value> params;
        if (c.search) {
            where = "WHERE (c.display_name LIKE ?1 OR c.chat_identifier LIKE ?1)";
            // The filter names ?1 twice, so one bound pattern serves both columns. Without a
            // search the filter and the parameters stay empty and every conversation is listed.
            params.push_back(Value::text("%" + *c.search + "%"));
        }
        // No read marks are passed, so the unread counts are the plain ones that the reference
        // statement computes.
        expectSameList(
            referenceList(where, params, c.limit, c.offset),
            listed(test::must(db->chats({.limit = c.limit, .offset = c.offset, .search = c.search}, {}))),
            "limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset) + " search " +
                c.search.value_or("-"));
    }
}

TEST_P(QueryEquivalenceTest, OneConversationMatchesItsRowOfTheWindowStatement) {
    for (int64_t chat : chats) {
        // The conversations were added one after another to a new table, so their row ids are
        // consecutive and the distance from the first gives the number in the guid. The loop
        // includes the four that received no random messages.
        std::string guid = "chat-" + std::to_string(chat - chats[0]);
        auto expected = referenceList("WHERE c.guid = ?1", {Value::text(guid)}, 1, 0);
        auto one = test::must(db->chat(guid, {}));
        ASSERT_TRUE(one) << guid;
        // With a single row there is no order to allow for, so it is compared directly, undated
        // conversations included.
        EXPECT_EQ(listed({*one}), expected) << guid;
    }
}

TEST_P(QueryEquivalenceTest, ConversationReferencesComeInTheOrderOfTheGroupedStatement) {
    // Date, highest message id and conversation id together fix the order completely, so the lists
    // are compared position by position. Conversations 1 and 2 share their newest message and so
    // tie on the first two keys; the row id puts 1 first. Number 37 follows 36 because a NULL date
    // sorts behind 0, and precedes 38, which has no message id at all.
    auto expected = test::must(reference->query<std::string>(
        "SELECT c.guid AS guid FROM chat c LEFT JOIN (SELECT cmj.chat_id AS chat_id, MAX(m.date) AS "
        "last_date, "
        "MAX(m.ROWID) AS last_id FROM chat_message_join cmj JOIN message m ON m.ROWID = cmj.message_id GROUP "
        "BY cmj.chat_id) latest ON latest.chat_id = c.ROWID ORDER BY latest.last_date DESC NULLS LAST, "
        "latest.last_id DESC, c.ROWID;",
        {}, [](const Row& row) { return row.string("guid"); }));
    std::vector<std::string> actual;
    for (const auto& chat : test::must(db->chatReferences()))
        actual.push_back(chat.guid);
    EXPECT_EQ(actual, expected);
}

TEST_P(QueryEquivalenceTest, TheReadMarkRecountMatchesTheDefiningStatement) {
    ChatDatabase::ReadPositions marks;
    std::mt19937 random(11);
    // Marks every second conversation from 0 to 34, leaving the others to show that they keep
    // their plain count. The id is drawn from all 700 messages and may belong to another
    // conversation, so a mark can fall before, among or after a conversation's own messages.
    for (int i = 0; i < 36; i += 2)
        marks["chat-" + std::to_string(i)] = ids[random() % ids.size()];
    // The recent list, a search of every conversation, and a search of some.
    for (std::optional<std::string> search : {std::optional<std::string>(), std::optional<std::string>("%"),
                                              std::optional<std::string>("1555")}) {
        auto list = test::must(db->chats({.limit = 200, .search = search}, marks));
        // The same list without marks supplies the starting count of each row. Marks must not
        // change which rows appear or their order, as the loop pairs the two lists by index.
        auto plain = test::must(db->chats({.limit = 200, .search = search}, {}));
        ASSERT_EQ(list.size(), plain.size());
        for (size_t i = 0; i < list.size(); ++i) {
            auto mark = marks.find(list[i].guid);
            int64_t expected = plain[i].unreadCount;
            // Only a marked conversation that has unread messages needs a recount; the others must
            // keep the plain number.
            if (mark != marks.end() && expected > 0) {
                // Counts the unread messages whose row id is above the mark. Because of GROUP BY,
                // a conversation with nothing above it yields no row instead of a 0.
                auto counted = test::must(reference->query<int64_t>(
                    "SELECT COUNT(*) AS n FROM chat_message_join cmj JOIN message m ON m.ROWID = "
                    "cmj.message_id "
                    "WHERE "
                    "m.is_from_me = 0 AND m.is_read = 0 AND m.item_type = 0 AND cmj.chat_id IN (" +
                        std::to_string(list[i].id) + ") AND m.ROWID > CASE cmj.chat_id WHEN " +
                        std::to_string(list[i].id) + " THEN " + std::to_string(mark->second) +
                        " END GROUP BY cmj.chat_id;",
                    {}, [](const Row& row) { return row.integer("n"); }));
                // A mark at or past the last message clears the count whatever the statement
                // found. The last message is the one with the newest date, which need not have the
                // highest row id. Otherwise a missing row means 0.
                expected = list[i].lastMessageId && mark->second >= *list[i].lastMessageId ? 0
                           : counted.empty()                                               ? 0
                                                                                           : counted[0];
            }
            EXPECT_EQ(list[i].unreadCount, expected) << list[i].guid << " search " << search.value_or("-");
        }
    }
}

TEST_P(QueryEquivalenceTest, MessagePagesOfAConversationMatchTheJoinStatement) {
    // The first number is the position of the conversation, while before and after are message row
    // ids. The cases cover one bound, both bounds, a limit of 1000 and searches in either case.
    // Conversation 38 has only a join row without a message and 39 has nothing, so both must give
    // an empty page.
    struct Case {
        int chat;
        int64_t limit;
        std::optional<int64_t> before, after;
        std::optional<std::string> search;
    } cases[] = {
        {0, 50, {}, {}, {}},     {0, 5, {}, {}, {}},   {1, 3, {}, {}, {}},     {2, 1000, {}, {}, {}},
        {3, 4, 300, {}, {}},     {3, 4, {}, 300, {}},  {3, 100, 500, 100, {}}, {4, 50, {}, {}, "lunch"},
        {5, 2, {}, 10, "LUNCH"}, {38, 10, {}, {}, {}}, {39, 10, {}, {}, {}},   {1, 10, {}, 690, {}},
    };
    for (const auto& c : cases) {
        std::string guid = "chat-" + std::to_string(c.chat);
        std::vector<std::string> conditions{"c.guid = ?1"};
        std::vector<Value> params{Value::text(guid)};
        // Each placeholder takes the next free number just before its value is added, so
        // conditions and parameters stay in step. With before 500 and after 100 the text uses ?2
        // and ?3; with a search alone the pattern becomes ?2. Adding the value first would shift
        // the numbers.
        if (c.before) {
            conditions.push_back("m.ROWID < ?" + std::to_string(params.size() + 1));
            params.push_back(Value::integer(*c.before));
        }
        if (c.after) {
            conditions.push_back("m.ROWID > ?" + std::to_string(params.size() + 1));
            params.push_back(Value::integer(*c.after));
        }
        if (c.search) {
            // One pattern is compared with both texts. A NULL on one side does not prevent a match
            // on the other, which messages without plain text depend on.
            std::string n = "?" + std::to_string(params.size() + 1);
            conditions.push_back("(m.text LIKE " + n + " OR attributed_body_text(m.attributedBody) LIKE " +
                                 n + ")");
            params.push_back(Value::text("%" + *c.search + "%"));
        }
        std::string where;
        for (const auto& condition : conditions)
            where += (where.empty() ? "WHERE " : " AND ") + condition;
        // The left joins could give rows without a conversation, but the condition on c.guid
        // removes them, so chat_id has a value when it is read below. Going forward from an id
        // takes the oldest rows first, otherwise the newest are taken, and the limit is kept
        // within 1 to 1000.
        std::string sql =
            "SELECT m.ROWID AS message_id, c.ROWID AS chat_id FROM message m LEFT JOIN handle h ON "
            "h.ROWID = m.handle_id LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID LEFT "
            "JOIN chat c ON c.ROWID = cmj.chat_id " +
            where + " ORDER BY m.ROWID " + (c.after ? "ASC" : "DESC") + " LIMIT " +
            std::to_string(std::clamp<int64_t>(c.limit, 1, 1000)) + ";";
        // SQLite functions belong to one connection, so the reference needs its own, registered
        // before a statement that names it is prepared. A NULL body stays NULL and does not match.
        test::must(reference->defineTextFunction(
            "attributed_body_text", [](std::optional<std::span<const uint8_t>> body) {
                return body ? AttributedBody::extractText(*body) : std::nullopt;
            }));
        auto expected =
            test::must(reference->query<std::pair<int64_t, int64_t>>(sql, params, [](const Row& row) {
                return std::make_pair(*row.integer("message_id"), *row.integer("chat_id"));
            }));
        // Without a lower bound the statement picks the newest rows in descending order, whereas a
        // page lists its messages oldest first. With ids 1 to 9 and a limit of 3 it returns 9, 8,
        // 7, which becomes 7, 8, 9.
        if (!c.after)
            std::reverse(expected.begin(), expected.end());
        // The conversation id is compared too, so a message that belongs to two conversations has
        // to be reported under the one asked for.
        std::vector<std::pair<int64_t, int64_t>> actual;
        for (const auto& m : test::must(db->messages({.chatGuid = guid,
                             .limit = c.limit,
                             .beforeId = c.before,
                             .afterId = c.after,
                             .search = c.search})))
            actual.emplace_back(m.id, *m.chatId);
        EXPECT_EQ(actual, expected) << guid << " limit " << c.limit;
    }
}

// Runs each test of the suite once per schema. The returned name becomes part of the test name, so
// it is limited to letters and digits and has to differ between the two.
INSTANTIATE_TEST_SUITE_P(Schemas, QueryEquivalenceTest, ::testing::Values(Schema::current, Schema::legacy),
                         [](const auto& info) {
                             return info.param == Schema::current ? "current" : "legacy";
                         });

} // namespace
} // namespace quorvel

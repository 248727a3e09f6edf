// The conversation, message, read-state and handle queries of ChatDatabase.
#include "base/Text.h"
#include "media/MimeTypes.h"
#include "messages/AttributedBody.h"
#include "messages/ChatDatabase.h"
#include "messages/RichLink.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quorvel {

namespace {

using Row = SQLiteDatabase::Row;
using Value = SQLiteDatabase::Value;

// A null style compares unequal to this in summaries(), so a conversation without one counts as
// not being a group.
constexpr int64_t groupStyle = 43;
// Stands in when a conversation's or a handle's service is null. A message keeps its null service
// instead, so the two cases read differently to callers.
constexpr const char* defaultService = "iMessage";

std::optional<Date> dateFrom(std::optional<int64_t> unixSeconds) {
    // 0 is Messages' "never"; after the 2001 offset it is exactly the offset.
    if (!unixSeconds || *unixSeconds <= ChatDatabase::appleEpochOffset)
        return std::nullopt;
    return Date(std::chrono::seconds(*unixSeconds));
}

// Keeps null apart from false. Columns the schema lacks are selected as NULL, so such a field
// comes out as unknown rather than as a plain no.
std::optional<bool> flag(std::optional<int64_t> value) {
    if (!value)
        return std::nullopt;
    return *value != 0;
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    if (text && text->empty())
        return std::nullopt;
    return text;
}

// The span borrows the vector's memory and is valid only while that vector lives. Callers pass it
// on within the same full expression that fetched the data; keeping the span in a variable past a
// temporary would leave it dangling.
std::span<const uint8_t> bytesOf(const std::optional<std::vector<uint8_t>>& data) {
    return data ? std::span<const uint8_t>(*data) : std::span<const uint8_t>();
}

// A search made up only of spaces and tabs counts as no search. When there is text, callers put
// the string into the pattern as it is, blanks at its ends included.
bool hasSearchText(const std::optional<std::string>& search) {
    return search && search->find_first_not_of(" \t") != std::string::npos;
}

// std::invoke lets `id` be a pointer to a data member, such as &Message::id, as well as a
// callable. Order and duplicates of the items are kept.
template <class Item, class Id> std::vector<int64_t> idsOf(const std::vector<Item>& items, Id id) {
    std::vector<int64_t> ids;
    ids.reserve(items.size());
    for (const auto& item : items)
        ids.push_back(std::invoke(id, item));
    return ids;
}

// Ids written in place in a statement, "1,2,3": they are numbers, so nothing outside can change the SQL.
std::string idList(const std::vector<int64_t>& ids) {
    std::string list;
    for (int64_t id : ids) {
        if (!list.empty())
            list += ",";
        list += std::to_string(id);
    }
    return list;
}

// The rows of `sql` for a list of ids, grouped by the id `read` gives each (in the statement's order within
// a group). "{ids}" in `sql` stands for the list; the ids are numbers, so they are written in place.
template <class T, class Read>
std::unordered_map<int64_t, std::vector<T>> rowsByIds(SQLiteDatabase& db, std::string_view sql,
                                                      const std::vector<int64_t>& ids, Read read) {
    // Ids without a row have no entry in the result, and an entry that exists holds at least one
    // element. Callers rely on both: they look ids up with find(), and orderByLastMessage() takes
    // front() of a group without checking its size.
    std::unordered_map<int64_t, std::vector<T>> grouped;
    if (ids.empty())
        return grouped;
    std::string list = idList(ids);
    constexpr std::string_view placeholder = "{ids}";
    // The statement must contain the placeholder, and just its first occurrence is replaced: with
    // ids 4 and 7, "IN ({ids})" becomes "IN (4,7)".
    size_t at = sql.find(placeholder);
    std::string statement =
        std::string(sql.substr(0, at)) + list + std::string(sql.substr(at + placeholder.size()));
    // A row for which `read` gives nothing is skipped; returning true keeps the walk going to the
    // last row.
    db.each(statement, {}, [&](const Row& row) {
        if (std::optional<std::pair<int64_t, T>> entry = read(row))
            grouped[entry->first].push_back(std::move(entry->second));
        return true;
    });
    return grouped;
}

// The list's order: the newest last message first (by its date, then its id); conversations without a
// dated last message after all others. 0 when two are alike; callers keep such ties in rank order.
int compareLastMessages(std::optional<int64_t> dateA, std::optional<int64_t> idA,
                        std::optional<int64_t> dateB, std::optional<int64_t> idB) {
    // A negative result means A comes first. A dated last message beats a missing date whatever
    // the ids are; with equal dates, or none on both sides, id 9 comes before id 5, and a missing
    // id counts as 0 and so comes after a positive one.
    if (dateA.has_value() != dateB.has_value())
        return dateA ? -1 : 1;
    if (dateA && *dateA != *dateB)
        return *dateA > *dateB ? -1 : 1;
    if (idA != idB)
        return idA.value_or(0) > idB.value_or(0) ? -1 : 1;
    return 0;
}

// Without conditions this gives an empty string, so the statement simply has no WHERE. The
// conditions are joined with AND as they stand, so one that contains OR has to bring its own
// parentheses, as the search condition in selectMessages() does.
std::string whereClause(const std::vector<std::string>& conditions) {
    if (conditions.empty())
        return "";
    std::string out = "WHERE ";
    for (size_t i = 0; i < conditions.size(); ++i) {
        if (i > 0)
            out += " AND ";
        out += conditions[i];
    }
    return out;
}

} // namespace

// The conversation list is ordered by each conversation's last message: its message with the greatest
// date, ties broken by the greater row id; conversations without messages come last. Computing that for
// every conversation with a window over all messages costs seconds on a large database, so the list
// walks the messages newest first (the date index) and stops once it has seen enough conversations.
std::vector<ChatSummary> ChatDatabase::chats(const ChatQuery& query, const ReadPositions& readPositions) {
    // The clamps bound the sum skip + count used below: a limit of 0 becomes 1, one of 5000
    // becomes 1000, and a negative offset becomes 0. rankRecent() is therefore asked for at least
    // one conversation.
    size_t count = static_cast<size_t>(std::clamp<int64_t>(query.limit, 1, 1000));
    size_t skip = static_cast<size_t>(std::clamp<int64_t>(query.offset, 0, INT32_MAX));
    const auto& search = query.search;
    return withConnection([&](SQLiteDatabase& db) {
        std::vector<Ranked> ranked;
        std::vector<ChatSummary> list;
        // The two branches page differently. A search ranks all its matches first, because
        // rankMatching() returns them in no set order, and cuts the page after sorting. Without a
        // search, rankRecent() already yields list order and stops at the end of the page: limit
        // 20 at offset 40 ranks at most 60 conversations and drops the first 40.
        if (hasSearchText(search)) {
            ranked = rankMatching(db, "WHERE (c.display_name LIKE ?1 OR c.chat_identifier LIKE ?1)",
                                  {Value::text("%" + *search + "%")});
            orderByLastMessage(db, ranked);
            // An offset beyond the matches erases all of them rather than running past the end.
            // The list is then empty, which summaries() and addParticipants() accept without
            // running a statement.
            ranked.erase(ranked.begin(),
                         ranked.begin() + static_cast<ptrdiff_t>(std::min(skip, ranked.size())));
            if (ranked.size() > count)
                ranked.resize(count);
            list = summaries(db, ranked);
        } else {
            ranked = rankRecent(db, skip + count);
            ranked.erase(ranked.begin(),
                         ranked.begin() + static_cast<ptrdiff_t>(std::min(skip, ranked.size())));
            list = summaries(db, ranked);
        }
        // Both steps work on the finished page, so their cost follows the page size.
        // applyReadPositions() needs the unread counts and last message ids that summaries()
        // filled in.
        addParticipants(db, list);
        applyReadPositions(db, readPositions, list);
        return list;
    });
}

std::optional<ChatSummary> ChatDatabase::chat(const std::string& guid, const ReadPositions& readPositions) {
    // Looked up by its guid, so that a conversation with old messages is found as well as a recent one.
    return withConnection([&](SQLiteDatabase& db) -> std::optional<ChatSummary> {
        // An unknown guid ranks nothing, and summaries() turns that into an empty list. A
        // conversation without messages is still found, with no last message.
        auto list = summaries(db, rankMatching(db, "WHERE c.guid = ?1", {Value::text(guid)}));
        if (list.empty() || list.front().guid != guid)
            return std::nullopt;
        // One record is returned, so participants and read positions are worked out for that one
        // alone.
        list.resize(1);
        addParticipants(db, list);
        applyReadPositions(db, readPositions, list);
        return list.front();
    });
}

// Gives up to `needed` conversations in list order, each with its last message. Since messages
// arrive newest first, the first row that names a conversation carries its last message, and
// `seen` makes later rows for it count for nothing. Rows (chat 2, message 9), (chat 2, message 8),
// (chat 1, message 7) with two needed give {2, 9} and {1, 7}, and the walk stops there. `needed`
// must be at least 1, as the count is checked after a row is added.
std::vector<ChatDatabase::Ranked> ChatDatabase::rankRecent(SQLiteDatabase& db, size_t needed) {
    std::vector<Ranked> ranked;
    std::unordered_set<int64_t> seen;
    db.each("SELECT cmj.chat_id AS chat_id, m.ROWID AS message_id FROM message m "
            "JOIN chat_message_join cmj ON cmj.message_id = m.ROWID JOIN chat c ON c.ROWID = cmj.chat_id "
            "ORDER BY m.date DESC, m.ROWID DESC;",
            {}, [&](const Row& row) {
                auto chatId = row.integer("chat_id");
                if (chatId && seen.insert(*chatId).second)
                    ranked.push_back({*chatId, row.integer("message_id")});
                return ranked.size() < needed;
            });
    // Falling short means the first walk ran to its end instead of being stopped. `seen` carries
    // over, so a conversation already ranked is not added again, and those added here have no last
    // message id, which puts them at the end as the list's order demands.
    if (ranked.size() < needed) {
        // Every message was seen: the conversations still missing have none.
        db.each("SELECT ROWID AS chat_id FROM chat ORDER BY ROWID;", {}, [&](const Row& row) {
            auto chatId = row.integer("chat_id");
            if (chatId && seen.insert(*chatId).second)
                ranked.push_back({*chatId, std::nullopt});
            return ranked.size() < needed;
        });
    }
    return ranked;
}

// Returns a subquery to be put into a larger statement, which must name the chat table `c` because
// the subquery refers to c.ROWID. It yields NULL for a conversation without messages. Both forms
// have to choose by date and then by row id, the order rankRecent() walks in, or a search and the
// plain list would show different last messages for one conversation.
std::string ChatDatabase::lastMessageOfChat() const {
    // With the join's copy of the date, the newest entry of the (chat, date, message) index is the answer,
    // without reading every message of the conversation; entries whose message is gone are passed over.
    if (m_schema.hasJoinMessageDate)
        return "(SELECT cmj.message_id FROM chat_message_join cmj WHERE cmj.chat_id = c.ROWID AND EXISTS "
               "(SELECT 1 FROM message m WHERE m.ROWID = cmj.message_id) ORDER BY cmj.message_date DESC, "
               "cmj.message_id DESC LIMIT 1)";
    return "(SELECT m.ROWID FROM chat_message_join cmj JOIN message m ON m.ROWID = cmj.message_id WHERE "
           "cmj.chat_id = c.ROWID ORDER BY m.date DESC, m.ROWID DESC LIMIT 1)";
}

std::vector<ChatDatabase::Ranked> ChatDatabase::rankMatching(SQLiteDatabase& db, const std::string& where,
                                                             const std::vector<Value>& params) {
    // `where` goes into the statement as it is, so it should hold fixed SQL, with outside values
    // handed over through `params`. Nothing orders the rows here; a caller that needs the list's
    // order runs orderByLastMessage() afterwards.
    return db.query<Ranked>("SELECT c.ROWID AS chat_id, " + lastMessageOfChat() +
                                " AS message_id FROM chat c " + where + ";",
                            params, [](const Row& row) -> std::optional<Ranked> {
                                auto chatId = row.integer("chat_id");
                                if (!chatId)
                                    return std::nullopt;
                                return Ranked{*chatId, row.integer("message_id")};
                            });
}

void ChatDatabase::orderByLastMessage(SQLiteDatabase& db, std::vector<Ranked>& ranked) {
    std::vector<int64_t> messageIds;
    for (const auto& entry : ranked)
        if (entry.lastMessageId)
            messageIds.push_back(*entry.lastMessageId);
    // The dates are fetched with one statement for all ranked conversations. The element type is
    // itself optional, so a message with a null date still gets an entry. When no conversation has
    // a last message, the id list is empty and no statement runs.
    auto dates = rowsByIds<std::optional<int64_t>>(
        db, "SELECT ROWID AS id, date FROM message WHERE ROWID IN ({ids});", messageIds,
        [](const Row& row) -> std::optional<std::pair<int64_t, std::optional<int64_t>>> {
            auto id = row.integer("id");
            if (!id)
                return std::nullopt;
            return std::make_pair(*id, row.integer("date"));
        });
    // A conversation without messages, one whose message was not found and one whose message has a
    // null date all come out undated here, and so sort after the dated ones.
    auto dateOf = [&](const Ranked& entry) -> std::optional<int64_t> {
        if (!entry.lastMessageId)
            return std::nullopt;
        auto it = dates.find(*entry.lastMessageId);
        return it != dates.end() ? it->second.front() : std::nullopt;
    };
    // The sort is stable, so conversations that compare alike stay in the order rankMatching()
    // gave them.
    std::stable_sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
        return compareLastMessages(dateOf(a), a.lastMessageId, dateOf(b), b.lastMessageId) < 0;
    });
}

// The records of ranked conversations, in list order.
std::vector<ChatSummary> ChatDatabase::summaries(SQLiteDatabase& db, const std::vector<Ranked>& ranked) {
    // Needed before the statement is built: VALUES without any row is not valid SQL.
    if (ranked.empty())
        return {};
    // Builds the rows of the `page` table: conversation 7 with last message 120 and conversation 3
    // without messages give "(7,120),(3,NULL)". Numbers alone are written in, so nothing needs
    // binding.
    std::string values;
    for (const auto& entry : ranked) {
        values += values.empty() ? "(" : ",(";
        values += std::to_string(entry.chatId) + "," +
                  (entry.lastMessageId ? std::to_string(*entry.lastMessageId) : std::string("NULL")) + ")";
    }
    // The date as stored is kept beside the record for sorting. The record's own date is in whole
    // seconds, in which two messages of the same second would look alike although the database
    // tells them apart.
    struct Summary {
        ChatSummary chat;
        std::optional<int64_t> rawDate;
    };
    // The LEFT JOIN keeps conversations whose message id is NULL, while the inner join on chat
    // drops ids that have no chat row. Optional columns appear under the same alias whether or not
    // they exist: a null in a column that is there reads as 0, hence false, and a column that is
    // not there reads as NULL, hence unknown.
    std::string sql =
        "WITH page(chat_id, message_id) AS (VALUES " + values +
        ") SELECT c.ROWID AS chat_id, c.guid AS guid, c.chat_identifier AS chat_identifier, "
        "c.display_name AS display_name, c.service_name AS service_name, c.style AS style, "
        "m.ROWID AS last_message_id, m.text AS last_text, m.attributedBody AS last_attributed_body, "
        "m.is_from_me AS last_is_from_me, m.date AS last_raw_date, " +
        unixDate("m.date") + " AS last_date, " +
        (m_schema.hasChatFiltered ? "COALESCE(c.is_filtered, 0)" : "NULL") + " AS is_filtered, " +
        (m_schema.hasChatBlackholed ? "COALESCE(c.is_blackholed, 0)" : "NULL") +
        " AS is_blackholed FROM page p JOIN chat c ON c.ROWID = p.chat_id LEFT JOIN message m ON m.ROWID = "
        "p.message_id;";
    auto rows = db.query<Summary>(sql, {}, [](const Row& row) -> std::optional<Summary> {
        auto id = row.integer("chat_id");
        auto guid = row.string("guid");
        if (!id || !guid)
            return std::nullopt;
        ChatSummary chat;
        chat.id = *id;
        chat.guid = *guid;
        // The guid takes the place of a missing identifier. This value also serves as the sole
        // participant when addParticipants() finds no handles for the conversation.
        chat.chatIdentifier = row.string("chat_identifier").value_or(*guid);
        chat.displayName = nonEmpty(row.string("display_name"));
        chat.service = row.string("service_name").value_or(defaultService);
        chat.isGroup = row.integer("style") == groupStyle;
        chat.lastMessageId = row.integer("last_message_id");
        chat.lastMessageDate = dateFrom(row.integer("last_date"));
        chat.lastMessageText =
            AttributedBody::bestText(row.string("last_text"), bytesOf(row.data("last_attributed_body")));
        chat.lastMessageIsFromMe = flag(row.integer("last_is_from_me"));
        chat.isFiltered = flag(row.integer("is_filtered"));
        chat.isJunk = flag(row.integer("is_blackholed"));
        return Summary{std::move(chat), row.integer("last_raw_date")};
    });

    // refresh() comes before counts() here as it does in applyReadPositions(). The counts are
    // asked for once for the whole page, not once for each conversation.
    m_unread.refresh(db);
    auto unreadByChat = m_unread.counts(idsOf(ranked, &Ranked::chatId));

    // The statement above has no ORDER BY, so the order of `ranked` has to be restored by sorting.
    // The position in `ranked` decides where the last messages compare alike, as they do for two
    // conversations without any. The ids in `rows` come from `ranked` through the join, so the []
    // lookups in the comparison find existing entries.
    std::unordered_map<int64_t, size_t> rank;
    for (size_t i = 0; i < ranked.size(); ++i)
        rank.emplace(ranked[i].chatId, i);
    auto before = [&](const Summary& a, const Summary& b) {
        int order = compareLastMessages(a.rawDate, a.chat.lastMessageId, b.rawDate, b.chat.lastMessageId);
        return order != 0 ? order < 0 : rank[a.chat.id] < rank[b.chat.id];
    };
    std::stable_sort(rows.begin(), rows.end(), before);

    std::vector<ChatSummary> list;
    list.reserve(rows.size());
    for (auto& row : rows) {
        // A conversation that has no entry in the counts has nothing unread.
        auto it = unreadByChat.find(row.chat.id);
        row.chat.unreadCount = it != unreadByChat.end() ? it->second : 0;
        list.push_back(std::move(row.chat));
    }
    return list;
}

// Fills the participants of the whole page with one statement. A conversation without a usable
// handle row gets its own identifier as the one participant, so the list of participants is not
// left empty.
void ChatDatabase::addParticipants(SQLiteDatabase& db, std::vector<ChatSummary>& list) {
    auto byChat = rowsByIds<std::string>(
        db,
        "SELECT chj.chat_id AS chat_id, h.id AS address FROM chat_handle_join chj JOIN handle h "
        "ON h.ROWID = chj.handle_id WHERE chj.chat_id IN ({ids});",
        idsOf(list, &ChatSummary::id), [](const Row& row) -> std::optional<std::pair<int64_t, std::string>> {
            auto chatId = row.integer("chat_id");
            auto address = row.string("address");
            if (!chatId || !address)
                return std::nullopt;
            return std::make_pair(*chatId, std::move(*address));
        });
    for (auto& chat : list) {
        auto it = byChat.find(chat.id);
        chat.participants = it != byChat.end() ? it->second : std::vector<std::string>{chat.chatIdentifier};
    }
}

// Lowers unread counts for conversations read up to a known message id. With position 100, a last
// message of 100 or less sets the count to 0 at once, while a last message of 120 means that some
// may be unread, so it is counted again from the position. Conversations with no position, or with
// nothing unread, keep the count summaries() gave them.
void ChatDatabase::applyReadPositions(SQLiteDatabase& db, const ReadPositions& positions,
                                      std::vector<ChatSummary>& chats) {
    if (positions.empty())
        return;
    std::vector<std::pair<int64_t, int64_t>> recount; // conversation id, read position
    for (auto& chat : chats) {
        auto mark = positions.find(chat.guid);
        if (mark == positions.end() || chat.unreadCount <= 0)
            continue;
        if (!chat.lastMessageId || mark->second < *chat.lastMessageId)
            recount.emplace_back(chat.id, mark->second);
        else
            chat.unreadCount = 0;
    }
    if (recount.empty())
        return;

    m_unread.refresh(db);
    // The second argument hands over the read position of each conversation beside the ids.
    // Conversations decided in the loop above are not part of this call.
    auto byChat = m_unread.counts(idsOf(recount, &std::pair<int64_t, int64_t>::first),
                                  {recount.begin(), recount.end()});
    // Just the conversations counted again are written to; the others already have their final
    // count. No entry in the new counts means nothing is unread beyond the position.
    for (auto& chat : chats) {
        bool marked = std::any_of(recount.begin(), recount.end(),
                                  [&](const auto& entry) { return entry.first == chat.id; });
        if (!marked)
            continue;
        auto it = byChat.find(chat.id);
        chat.unreadCount = it != byChat.end() ? it->second : 0;
    }
}

// Returns a page oldest first whichever way it was read. With afterId the statement runs upwards:
// limit 3 after id 4 gives 5, 6, 7. Otherwise it runs downwards from the newest, so ids 1 to 9
// give 9, 8, 7, which is then reversed to 7, 8, 9.
std::vector<Message> ChatDatabase::messages(const MessageQuery& query) {
    int64_t limit = std::clamp<int64_t>(query.limit, 1, 1000);
    return withConnection([&](SQLiteDatabase& db) {
        // Filled while the rows are read, by message id, and resolved once the attachments are
        // known. If the narrowed search gives up halfway, what it left here does no harm: the scan
        // overwrites the entries of messages it reads again, and entries for messages outside the
        // final list are not looked up.
        std::unordered_map<int64_t, RichLink::Raw> previews;
        std::optional<std::vector<Message>> narrowed;
        if (m_narrowing && hasSearchText(query.search))
            narrowed = narrowedMessages(db, query, limit, previews);
        std::vector<Message> list =
            narrowed ? std::move(*narrowed) : selectMessages(db, query, std::nullopt, limit, previews);
        if (!query.afterId)
            std::reverse(list.begin(), list.end());
        addAttachments(db, list);
        // Previews name their pictures by position among the message's attachments.
        for (auto& message : list)
            if (auto it = previews.find(message.id); it != previews.end())
                message.linkPreview = RichLink::resolve(it->second, message.attachments);
        return list;
    });
}

// The pointer is kept, not owned, so the object must outlive its use here; passing null turns
// narrowing off. The assignment runs on the database's queue and sync() waits for it, so it does
// not fall into the middle of other work on that queue.
void ChatDatabase::setSearchNarrowing(SearchNarrowing* narrowing) {
    m_queue.sync([&] { m_narrowing = narrowing; });
}

// The index's candidates come in the page's order, a batch at a time, each batch one statement with the
// exact condition; the messages the index does not hold yet (above what it has read) are read as a scan
// would. Batches cover disjoint id ranges in order, so their rows joined are the scan's rows.
std::optional<std::vector<Message>>
ChatDatabase::narrowedMessages(SQLiteDatabase& db, const MessageQuery& query, int64_t limit,
                               std::unordered_map<int64_t, RichLink::Raw>& previews) {
    // The first batch asks for what the page needs (candidates are mostly matches), later ones for more:
    // a large first batch would walk the index far past the page's last match.
    constexpr size_t largestBatch = 2000;
    // The bounds are exclusive, like the conditions selectMessages() builds from afterId and
    // beforeId. With afterId the range is walked upwards, otherwise downwards, which must match
    // the statement's direction for the batches to join up in order.
    SearchNarrowing::Range range;
    range.ascending = query.afterId.has_value();
    range.above = query.afterId;
    range.below = query.beforeId;
    // Asks for slightly more ids than the page holds, since the exact condition may reject some:
    // 58 for a page of 50.
    range.limit = static_cast<size_t>(limit) + 8;
    if (query.chatGuid) {
        auto ids =
            db.query<int64_t>("SELECT ROWID AS id FROM chat WHERE guid = ?1;", {Value::text(*query.chatGuid)},
                              [](const Row& row) { return row.integer("id"); });
        // The index is given a single conversation id, so a guid that matches no row or several
        // leaves the search to the scan.
        if (ids.size() != 1)
            return std::nullopt;
        range.chatId = ids.front();
    }
    auto first = m_narrowing->candidates(*query.search, range);
    if (!first)
        return std::nullopt;
    const int64_t through = first->indexedThrough;
    std::vector<Message> list;
    // Each statement is limited to what the page still lacks, so the list cannot outgrow `limit`.
    // append() may be called only while something remains: selectMessages() raises a limit of 0 to
    // 1 and would return a row too many. Both callers check this first.
    auto remaining = [&] { return limit - static_cast<int64_t>(list.size()); };
    auto append = [&](const std::string& condition) {
        auto rows = selectMessages(db, query, condition, remaining(), previews);
        std::move(rows.begin(), rows.end(), std::back_inserter(list));
    };
    // Newer than the index: first when the page runs newest first, last otherwise.
    auto tail = [&] {
        // With an index that has read through id 500, a beforeId of 501 or less leaves nothing
        // newer to look for. Otherwise the scan starts above 500, or above afterId if that is
        // larger: afterId 620 gives "m.ROWID > 620".
        if (remaining() > 0 && (!query.beforeId || *query.beforeId > through + 1))
            append("m.ROWID > " + std::to_string(std::max(through, query.afterId.value_or(through))));
    };
    if (!range.ascending)
        tail();
    // Only what the index had read when the first batch was asked for (the first batch holds nothing
    // newer: the index answers from what it has read).
    if (!range.below || *range.below > through + 1)
        range.below = through + 1;
    // The batch fetched above serves as the first round, so the index is not asked for it twice.
    // Later rounds use the bounds and the limit as the loop has moved them.
    std::optional<SearchNarrowing::Candidates> next = first;
    bool firstBatch = true;
    // Ends when the page is full or the index has no more ids. If a later batch cannot be had, the
    // whole attempt is given up, including rows already collected, and the caller scans instead; a
    // partial list would pass for a complete page.
    while (remaining() > 0) {
        if (!firstBatch)
            next = m_narrowing->candidates(*query.search, range);
        firstBatch = false;
        if (!next)
            return std::nullopt;
        if (!next->ids.empty())
            append("m.ROWID IN (" + idList(next->ids) + ")");
        // Fewer ids than asked for means the range is used up. The check also guards back() below:
        // the limit is at least 9, so a batch that gets past it is not empty. The last id then
        // becomes the new exclusive bound, above or below depending on the direction.
        if (next->ids.size() < range.limit)
            break;
        (range.ascending ? range.above : range.below) = next->ids.back();
        // Grows fourfold up to the cap: 58, 232, 928, then 2000. A search whose candidates mostly
        // fail the exact condition thus needs few rounds.
        range.limit = std::min(range.limit * 4, largestBatch);
    }
    if (range.ascending)
        tail();
    return list;
}

// Builds and runs the one statement behind both the plain page and the narrowed search.
// `idCondition`, when given, must begin with "m.ROWID", as the code for a conversation's page
// recognises id conditions by that prefix. Link previews go into `previews` instead of the
// message, because they cannot be resolved before its attachments are loaded.
std::vector<Message> ChatDatabase::selectMessages(SQLiteDatabase& db, const MessageQuery& query,
                                                  const std::optional<std::string>& idCondition,
                                                  int64_t limit,
                                                  std::unordered_map<int64_t, RichLink::Raw>& previews) {
    const auto& chatGuid = query.chatGuid;
    const auto& beforeId = query.beforeId;
    const auto& afterId = query.afterId;
    const auto& search = query.search;
    std::vector<std::string> conditions;
    std::vector<Value> params;
    // Names the placeholder for the value pushed next, so it has to be called before that push.
    // With a conversation and a beforeId already bound, the search pattern becomes ?3.
    auto next = [&] { return "?" + std::to_string(params.size() + 1); };
    // Has to stay the first condition: the page subquery below refers to the conversation's guid
    // as ?1.
    if (chatGuid) {
        conditions.push_back("c.guid = " + next());
        params.push_back(Value::text(*chatGuid));
    }
    if (beforeId) {
        conditions.push_back("m.ROWID < " + next());
        params.push_back(Value::integer(*beforeId));
    }
    if (afterId) {
        conditions.push_back("m.ROWID > " + next());
        params.push_back(Value::integer(*afterId));
    }
    if (idCondition)
        conditions.push_back(*idCondition);
    // The pattern is bound once and its number reused wherever the search condition appears, up to
    // four times when a conversation is given.
    std::optional<std::string> searchNumber;
    if (hasSearchText(search)) {
        searchNumber = next();
        params.push_back(Value::text("%" + *search + "%"));
    }
    // Many messages keep their text only in the attributed body; the same pattern is matched there.
    auto searchCondition = [&](const std::string& m) {
        // `m` is the alias of the message table, since the condition is needed for the outer
        // statement and again inside the page subquery. The function called here is the one
        // connect() defines on a new connection. The parentheses keep the OR together when the
        // conditions are joined with AND.
        return "(" + m + ".text LIKE " + *searchNumber + " OR " + attributedTextFunction + "(" + m +
               ".attributedBody) LIKE " + *searchNumber + ")";
    };
    if (searchNumber)
        conditions.push_back(searchCondition("m"));
    // The direction decides which end a limited page is taken from: the messages just after
    // afterId, or the newest ones below beforeId.
    std::string direction = afterId ? "ASC" : "DESC";
    std::string clampedLimit = std::to_string(std::clamp<int64_t>(limit, 1, 1000));
    if (chatGuid) {
        // The page's ids, taken from the conversation's own index; without them SQLite walks every message
        // newest first looking for the conversation's, which for a quiet conversation is most of the table.
        std::string page =
            "m.ROWID IN (SELECT pj.message_id FROM chat_message_join pj JOIN message pm "
            "ON pm.ROWID = pj.message_id WHERE pj.chat_id = (SELECT ROWID FROM chat WHERE guid = ?1)";
        // Repeats the id conditions on the join's column by replacing the seven characters of
        // "m.ROWID": "m.ROWID < ?2" becomes " AND pj.message_id < ?2". Left out, the subquery's
        // LIMIT would pick ids that the outer condition then rejects, and the page would come out
        // short or empty.
        for (const auto& condition : conditions)
            if (condition.rfind("m.ROWID", 0) == 0)
                page += " AND pj.message_id" + condition.substr(7);
        // The search has to be applied inside as well, so that the LIMIT counts matches. Otherwise
        // the subquery would take the nearest messages of the conversation and the outer statement
        // would find only the matches among those.
        if (searchNumber)
            page += " AND " + searchCondition("pm");
        page += " ORDER BY pj.message_id " + direction + " LIMIT " + clampedLimit + ")";
        conditions.push_back(page);
    }

    // Selects each optional column under its own name, or NULL under that name when the schema
    // lacks it, so the row reader below is the same for all schemas. Each piece ends in a comma
    // because the date columns follow directly.
    std::string optional;
    auto column = [&](bool present, const char* name) {
        optional +=
            present ? std::string("m.") + name + " AS " + name + ", " : std::string("NULL AS ") + name + ", ";
    };
    column(m_schema.hasThreadOriginator, "thread_originator_guid");
    column(m_schema.hasReplyTo, "reply_to_guid");
    column(m_schema.hasExpressive, "expressive_send_style_id");
    column(m_schema.hasAudioMessage, "is_audio_message");
    column(m_schema.hasBalloonBundle, "balloon_bundle_id");
    column(m_schema.hasMessageSpam, "is_spam");
    column(m_schema.hasPayloadData, "payload_data");

    std::string sql =
        "SELECT m.ROWID AS message_id, m.guid AS guid, m.text AS text, m.subject AS subject, "
        "m.attributedBody AS attributedBody, m.is_from_me AS is_from_me, m.is_read AS is_read, "
        "m.is_delivered AS is_delivered, m.is_sent AS is_sent, m.item_type AS item_type, m.service AS "
        "service, "
        "m.cache_has_attachments AS cache_has_attachments, m.associated_message_guid AS "
        "associated_message_guid, "
        "m.associated_message_type AS associated_message_type, " +
        optional + unixDate("m.date") + " AS date_unix, " + unixDate("m.date_read") + " AS date_read_unix, " +
        unixDate("m.date_delivered") +
        " AS date_delivered_unix, h.id AS handle_address, c.guid AS chat_guid, c.ROWID AS chat_id "
        "FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id "
        "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID LEFT JOIN chat c ON c.ROWID = "
        "cmj.chat_id " +
        whereClause(conditions) + " ORDER BY m.ROWID " + direction + " LIMIT " + clampedLimit + ";";

    // Rows without a guid are dropped after the LIMIT has been applied, so a page shorter than the
    // limit does not prove that there are no more messages.
    return db.query<Message>(sql, params, [&previews](const Row& row) -> std::optional<Message> {
        auto id = row.integer("message_id");
        auto guid = row.string("guid");
        if (!id || !guid)
            return std::nullopt;
        Message message;
        message.id = *id;
        message.guid = *guid;
        message.chatGuid = row.string("chat_guid");
        message.chatId = row.integer("chat_id");
        message.text = AttributedBody::bestText(row.string("text"), bytesOf(row.data("attributedBody")));
        message.subject = row.string("subject");
        message.handle = row.string("handle_address");
        message.service = row.string("service");
        message.isFromMe = row.integer("is_from_me").value_or(0) != 0;
        message.isRead = row.integer("is_read").value_or(0) != 0;
        message.isDelivered = row.integer("is_delivered").value_or(0) != 0;
        message.isSent = row.integer("is_sent").value_or(0) != 0;
        message.isAudioMessage = row.integer("is_audio_message").value_or(0) != 0;
        // A message without a usable date gets a default Date, since this field is not optional.
        // The read and delivered dates stay empty in that case.
        message.date = dateFrom(row.integer("date_unix")).value_or(Date{});
        message.dateRead = dateFrom(row.integer("date_read_unix"));
        message.dateDelivered = dateFrom(row.integer("date_delivered_unix"));
        message.threadOriginatorGuid = row.string("thread_originator_guid");
        message.replyToGuid = row.string("reply_to_guid");
        message.associatedMessageGuid = nonEmpty(row.string("associated_message_guid"));
        message.associatedMessageType = row.integer("associated_message_type");
        message.expressiveSendStyleId = row.string("expressive_send_style_id");
        message.balloonBundleId = nonEmpty(row.string("balloon_bundle_id"));
        message.isSpam = flag(row.integer("is_spam"));
        if (auto preview = RichLink::parse(bytesOf(row.data("payload_data"))))
            previews.insert_or_assign(message.id, std::move(*preview));
        return message;
    });
}

// Loads the attachments of the whole page with one statement. The ordering by the join's row id
// matters: rowsByIds() keeps it within each message, and link previews refer to their pictures by
// that position.
void ChatDatabase::addAttachments(SQLiteDatabase& db, std::vector<Message>& messages) {
    auto byMessage = rowsByIds<Attachment>(
        db,
        "SELECT maj.message_id AS message_id, a.ROWID AS attachment_id, a.guid AS guid, "
        "a.transfer_name AS transfer_name, a.filename AS filename, a.mime_type AS mime_type, a.uti AS uti, "
        "a.total_bytes AS total_bytes, a.is_sticker AS is_sticker FROM message_attachment_join maj "
        "JOIN attachment a ON a.ROWID = maj.attachment_id WHERE maj.message_id IN ({ids}) "
        "ORDER BY maj.message_id, maj.ROWID;",
        idsOf(messages, &Message::id),
        [this](const Row& row) -> std::optional<std::pair<int64_t, Attachment>> {
            auto messageId = row.integer("message_id");
            auto attachmentId = row.integer("attachment_id");
            if (!messageId || !attachmentId)
                return std::nullopt;
            Attachment attachment;
            attachment.id = *attachmentId;
            attachment.guid = row.string("guid").value_or("");
            // Two columns are easily confused here: `filename` holds the stored path, while the
            // attachment's file name comes from `transfer_name`.
            auto path = row.string("filename");
            attachment.filename = row.string("transfer_name");
            // Falls back to the last part of the path: "a/b/photo.jpg" gives "photo.jpg". Without
            // a slash, find_last_of() returns npos, and npos + 1 wraps to 0, so the whole text is
            // taken.
            if (!attachment.filename && path)
                attachment.filename = path->substr(path->find_last_of('/') + 1);
            attachment.uti = row.string("uti");
            attachment.mimeType = row.string("mime_type");
            // A type stored in the database wins. The type is worked out from the UTI, the name
            // and the resolved path only when the column is null.
            if (!attachment.mimeType)
                attachment.mimeType =
                    MimeTypes::from(attachment.uti, attachment.filename,
                                    path ? std::optional(resolveStoredPath(*path)) : std::nullopt);
            attachment.totalBytes = row.integer("total_bytes").value_or(0);
            attachment.isSticker = row.integer("is_sticker").value_or(0) != 0;
            attachment.url = Attachment::urlFor(*attachmentId);
            return std::make_pair(*messageId, std::move(attachment));
        });
    // The attachments are copied, not moved out of the map, because one message can stand in the
    // list more than once, with a row for each conversation it belongs to.
    for (auto& message : messages)
        if (auto it = byMessage.find(message.id); it != byMessage.end())
            message.attachments = it->second;
}

int64_t ChatDatabase::latestMessageId() {
    return withConnection([&](SQLiteDatabase& db) {
        // MAX over an empty table gives one row holding NULL, which becomes 0. Used as an afterId,
        // 0 lies below the ids SQLite hands out by itself.
        auto ids = db.query<int64_t>("SELECT MAX(ROWID) AS max_id FROM message;", {}, [](const Row& row) {
            return std::optional<int64_t>(row.integer("max_id").value_or(0));
        });
        return ids.empty() ? int64_t(0) : ids.front();
    });
}

// Newest first, unlike messageGuids() below. The limit is passed on without a clamp, and SQLite
// takes a negative LIMIT as no limit.
std::vector<std::pair<int64_t, std::string>> ChatDatabase::recentMessageGuids(int64_t limit) {
    return withConnection([&](SQLiteDatabase& db) {
        return db.query<std::pair<int64_t, std::string>>(
            "SELECT ROWID AS id, guid FROM message ORDER BY ROWID DESC LIMIT ?;", {Value::integer(limit)},
            [](const Row& row) -> std::optional<std::pair<int64_t, std::string>> {
                auto id = row.integer("id");
                auto guid = row.string("guid");
                if (!id || !guid)
                    return std::nullopt;
                return std::pair{*id, *guid};
            });
    });
}

// Lists all later messages in ascending order with no limit, so the size of the result depends on
// how far back afterId lies. Rows without a guid are left out.
std::vector<std::pair<int64_t, std::string>> ChatDatabase::messageGuids(int64_t afterId) {
    return withConnection([&](SQLiteDatabase& db) {
        return db.query<std::pair<int64_t, std::string>>(
            "SELECT ROWID AS id, guid FROM message WHERE ROWID > ? ORDER BY ROWID;",
            {Value::integer(afterId)}, [](const Row& row) -> std::optional<std::pair<int64_t, std::string>> {
                auto id = row.integer("id");
                auto guid = row.string("guid");
                if (!id || !guid)
                    return std::nullopt;
                return std::pair{*id, *guid};
            });
    });
}

std::optional<std::string> ChatDatabase::messageGuid(int64_t id) {
    return withConnection([&](SQLiteDatabase& db) -> std::optional<std::string> {
        auto guids = db.query<std::string>("SELECT guid FROM message WHERE ROWID = ?;", {Value::integer(id)},
                                           [](const Row& row) { return row.string("guid"); });
        if (guids.empty())
            return std::nullopt;
        return guids.front();
    });
}

// Reads upwards from afterId, which is itself excluded, so a caller can go on from the last id it
// received. The limit is bound as given. The LEFT JOINs keep messages that belong to no
// conversation; their chatGuid is empty.
std::vector<ReadState> ChatDatabase::readStates(int64_t afterId, int64_t limit) {
    return withConnection([&](SQLiteDatabase& db) {
        std::string sql =
            "SELECT m.ROWID AS message_id, m.is_from_me AS is_from_me, m.is_read AS is_read, "
            "m.is_delivered AS is_delivered, " +
            unixDate("m.date_read") + " AS date_read_unix, " + unixDate("m.date_delivered") +
            " AS date_delivered_unix, c.guid AS chat_guid FROM message m "
            "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID "
            "LEFT JOIN chat c ON c.ROWID = cmj.chat_id WHERE m.ROWID > ? ORDER BY m.ROWID ASC LIMIT ?;";
        return db.query<ReadState>(sql, {Value::integer(afterId), Value::integer(limit)},
                                   [](const Row& row) -> std::optional<ReadState> {
                                       auto id = row.integer("message_id");
                                       if (!id)
                                           return std::nullopt;
                                       ReadState state;
                                       state.id = *id;
                                       state.chatGuid = row.string("chat_guid");
                                       state.isFromMe = row.integer("is_from_me").value_or(0) != 0;
                                       state.isRead = row.integer("is_read").value_or(0) != 0;
                                       state.isDelivered = row.integer("is_delivered").value_or(0) != 0;
                                       state.dateRead = dateFrom(row.integer("date_read_unix"));
                                       state.dateDelivered = dateFrom(row.integer("date_delivered_unix"));
                                       return state;
                                   });
    });
}

namespace {

// An indexable message from a row with "id", "text", "body" and "chats" (its conversations, by comma).
std::optional<ChatDatabase::IndexableMessage> indexableFrom(const Row& row) {
    auto id = row.integer("id");
    if (!id)
        return std::nullopt;
    ChatDatabase::IndexableMessage message;
    message.id = *id;
    message.text = row.string("text");
    if (auto body = row.data("body")) {
        // The body's text is carried along only when it differs from the text column, so that the
        // same words are not handed over twice.
        auto bodyText = AttributedBody::extractText(*body);
        if (bodyText != message.text)
            message.bodyText = std::move(bodyText);
    }
    if (auto chats = row.string("chats")) {
        // Splits the list at its commas: "4,17" gives 4 from position 0, then 17 from position 2,
        // where the missing comma is replaced by the end of the string. A message in no
        // conversation has a null list and keeps chatIds empty.
        size_t at = 0;
        while (at < chats->size()) {
            size_t comma = chats->find(',', at);
            if (comma == std::string::npos)
                comma = chats->size();
            // Written by the statement's group_concat: never anything but ids.
            message.chatIds.push_back(
                Text::parseInt64(std::string_view(*chats).substr(at, comma - at)).value_or(0));
            at = comma + 1;
        }
    }
    return message;
}

// The conversations are gathered in a subquery instead of a join, so a message in three of them
// still makes one row and a LIMIT counts messages. The trailing space matters, as callers append
// their WHERE directly.
constexpr const char* indexableColumns =
    "SELECT m.ROWID AS id, m.text AS text, m.attributedBody AS body, (SELECT group_concat(chat_id) FROM "
    "chat_message_join WHERE message_id = m.ROWID) AS chats FROM message m ";

} // namespace

std::vector<ChatDatabase::IndexableMessage>
ChatDatabase::indexableMessages(int64_t afterId, int64_t limit, std::optional<int64_t> throughId) {
    return withConnection([&](SQLiteDatabase& db) {
        // A limit below 1 is raised to 1. The upper bound is pushed last so that ?1 and ?2 keep
        // their meaning whether or not it is given.
        std::vector<Value> params{Value::integer(afterId), Value::integer(std::max<int64_t>(limit, 1))};
        std::string through;
        if (throughId) {
            through = " AND ROWID <= ?3";
            params.push_back(Value::integer(*throughId));
        }
        // The inner statement picks the ids, and the outer one reads texts and conversations for
        // those alone. After 100 with limit 50 and through 120, this covers ids 101 to 120. The
        // outer ORDER BY is needed because IN promises no order.
        return db.query<IndexableMessage>(std::string(indexableColumns) +
                                              "WHERE m.ROWID IN (SELECT ROWID FROM message WHERE ROWID > ?1" +
                                              through + " ORDER BY ROWID LIMIT ?2) ORDER BY m.ROWID;",
                                          params, indexableFrom);
    });
}

std::vector<ChatDatabase::IndexableMessage>
ChatDatabase::recentIndexableMessages(std::chrono::seconds window, int64_t throughId, int64_t limit) {
    // Dates count from 2001, in nanoseconds or (on older Macs) in seconds: both ranges, each on the date
    // index.
    int64_t since = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch() - window)
                        .count() -
                    appleEpochOffset;
    return withConnection([&](SQLiteDatabase& db) {
        // `since` is in seconds and is multiplied for the nanosecond range: 800000000 becomes
        // 800000000000000000. The upper bound on the seconds range keeps nanosecond dates out of
        // it; they are far larger than any `since` in seconds, so without the bound old messages
        // would match too. If more rows match than the limit allows, those with the lowest ids are
        // returned.
        return db.query<IndexableMessage>(
            std::string(indexableColumns) +
                "WHERE (m.date > ?1 OR (m.date > ?2 AND m.date <= ?3)) AND m.ROWID <= ?4 "
                "ORDER BY m.ROWID LIMIT ?5;",
            {Value::integer(since * 1000000000), Value::integer(since), Value::integer(largestSecondsDate),
             Value::integer(throughId), Value::integer(std::max<int64_t>(limit, 1))},
            indexableFrom);
    });
}

int64_t ChatDatabase::messageCount() {
    return withConnection([&](SQLiteDatabase& db) {
        auto counts = db.query<int64_t>("SELECT COUNT(*) AS n FROM message;", {},
                                        [](const Row& row) { return row.integer("n"); });
        return counts.empty() ? int64_t(0) : counts.front();
    });
}

std::vector<HandleInfo> ChatDatabase::handles() {
    return withConnection([&](SQLiteDatabase& db) {
        // The table's own `id` column holds the address, so it is renamed and the row id takes the
        // name `id`. SQLite resolves ORDER BY to that alias, which makes the list run by row id.
        // Handles without an address are left out.
        return db.query<HandleInfo>(
            "SELECT ROWID AS id, id AS address, service, uncanonicalized_id FROM handle ORDER BY id;", {},
            [](const Row& row) -> std::optional<HandleInfo> {
                auto id = row.integer("id");
                auto address = row.string("address");
                if (!id || !address)
                    return std::nullopt;
                return HandleInfo{*id, *address, row.string("service").value_or(defaultService),
                                  row.string("uncanonicalized_id")};
            });
    });
}

} // namespace quorvel

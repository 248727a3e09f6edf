#include "messages/MessageQueries.h"

#include "base/Paths.h"
#include "base/Text.h"
#include "media/MimeTypes.h"
#include "messages/AttributedBody.h"
#include "messages/ChatDatabaseRows.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace quorvel {

using namespace chatdb;

using MessageQuery = ChatDatabase::MessageQuery;
using IndexableMessage = ChatDatabase::IndexableMessage;

std::vector<Message> MessageQueries::page(const MessageQuery& query) {
    int64_t limit = std::clamp<int64_t>(query.limit, 1, MessageQuery::largestLimit);
    Previews previews;
    std::optional<std::vector<Message>> narrowed;
    if (m_narrowing && hasSearchText(query.search))
        narrowed = narrowedMessages(query, limit, previews);
    std::vector<Message> list = narrowed ? std::move(*narrowed) : selectMessages(query, {}, limit, previews);
    if (!query.afterId)
        std::reverse(list.begin(), list.end());
    complete(list, previews);
    return list;
}

std::optional<Message> MessageQueries::withGuid(const std::string& guid) {
    auto ids =
        must(m_db.query<int64_t>("SELECT ROWID AS id FROM message WHERE guid = ?1;", {Value::text(guid)},
                                 [](const Row& row) { return row.integer("id"); }));
    if (ids.empty())
        return std::nullopt;
    Previews previews;
    // A message in several conversations comes once for each: the first is answered.
    std::vector<Message> list = selectMessages({}, {.among = std::vector<int64_t>{ids.front()}}, 1, previews);
    if (list.empty())
        return std::nullopt;
    list.resize(1);
    complete(list, previews);
    return std::move(list.front());
}

void MessageQueries::complete(std::vector<Message>& messages, const Previews& previews) {
    addAttachments(messages);
    // Previews name their pictures by position among the message's attachments.
    for (auto& message : messages)
        if (auto it = previews.find(message.id); it != previews.end())
            message.linkPreview = RichLink::resolve(it->second, message.attachments);
}

// The index's candidates come in the page's order, a batch at a time, each batch one statement with the
// exact condition; the messages the index does not hold yet (above what it has read) are read as a scan
// would. Batches cover disjoint id ranges in order, so their rows joined are the scan's rows.
std::optional<std::vector<Message>> MessageQueries::narrowedMessages(const MessageQuery& query, int64_t limit,
                                                                     Previews& previews) {
    // The first batch asks for what the page needs (candidates are mostly matches), later ones for more:
    // a large first batch would walk the index far past the page's last match.
    constexpr size_t largestBatch = 2000;
    SearchNarrowing::Range range;
    range.ascending = query.afterId.has_value();
    range.above = query.afterId;
    range.below = query.beforeId;
    // Slightly more candidates than the page needs, as a candidate may still fail the exact
    // condition: a limit of 50 asks for 58.
    range.limit = static_cast<size_t>(limit) + 8;
    if (query.chatGuid) {
        auto ids = must(m_db.query<int64_t>("SELECT ROWID AS id FROM chat WHERE guid = ?1;",
                                            {Value::text(*query.chatGuid)},
                                            [](const Row& row) { return row.integer("id"); }));
        // The range holds a single conversation id. When the guid matches no conversation or
        // several, narrowing gives up and the full read applies the guid itself.
        if (ids.size() != 1)
            return std::nullopt;
        range.chatId = ids.front();
    }
    auto first = m_narrowing->candidates(*query.search, range);
    if (!first)
        return std::nullopt;
    // The border between the two sources: ids up to this one come from the index's candidates, ids
    // above it from the tail. It stays fixed even if the index reads on during the batches, so no
    // message is read by both.
    const int64_t through = first->indexedThrough;
    std::vector<Message> list;
    // Counts messages, not rows: a message in two conversations has two rows here but uses up one
    // place of the limit.
    auto remaining = [&] { return limit - static_cast<int64_t>(countMessages(list)); };
    auto append = [&](const MessageIds& ids) {
        auto rows = selectMessages(query, ids, remaining(), previews);
        std::move(rows.begin(), rows.end(), std::back_inserter(list));
    };
    // Newer than the index: first when the page runs newest first, last otherwise.
    auto tail = [&] {
        // The tail is skipped when the page is full or when beforeId leaves no id above the
        // border: with the border at 100, a beforeId of 101 admits nothing newer than 100. If
        // afterId is the higher of the two, the tail starts there.
        if (remaining() > 0 && (!query.beforeId || *query.beforeId > through + 1))
            append({.above = std::max(through, query.afterId.value_or(through))});
    };
    if (!range.ascending)
        tail();
    // Only what the index had read when the first batch was asked for (the first batch holds nothing
    // newer: the index answers from what it has read).
    if (!range.below || *range.below > through + 1)
        range.below = through + 1;
    // The first batch is already in hand, so the loop asks the index again only from its second
    // round on.
    std::optional<SearchNarrowing::Candidates> next = first;
    bool firstBatch = true;
    while (remaining() > 0) {
        if (!firstBatch)
            next = m_narrowing->candidates(*query.search, range);
        firstBatch = false;
        // If the index stops answering halfway, the rows gathered so far are dropped and the
        // caller reads the page in full, as a partial list would hide matches.
        if (!next)
            return std::nullopt;
        if (!next->ids.empty())
            append({.among = next->ids});
        // Fewer candidates than asked for means that the range is used up. Otherwise the last id
        // becomes the bound of the next batch, on the side the page is moving towards, which keeps
        // the batches disjoint.
        if (next->ids.size() < range.limit)
            break;
        (range.ascending ? range.above : range.below) = next->ids.back();
        // Starting from 58, the batches grow to 232, 928 and then 2000, where they stay.
        range.limit = std::min(range.limit * 4, largestBatch);
    }
    if (range.ascending)
        tail();
    return list;
}

std::vector<Message> MessageQueries::selectMessages(const MessageQuery& query, const MessageIds& ids,
                                                    int64_t limit, Previews& previews) {
    StatementBuilder statement;
    std::optional<std::string> guid;
    // Bound once, because the same placeholder is used in the id subquery and again in the outer
    // condition.
    if (query.chatGuid)
        guid = statement.bind(Value::text(*query.chatGuid));
    // The limit belongs in the subquery, where it counts messages. On the joined rows it would
    // count a message once for each conversation: with a limit of 2, messages 9 and 8 may come
    // back as three rows if 9 is in two conversations.
    std::string page = pageIds(statement, query, guid, ids, limit);
    // The left joins keep messages that have no handle or no conversation. With a guid given, the
    // outer condition drops the rows that the same message has for its other conversations. The
    // order is stated again here because IN does not carry over the order of the subquery.
    std::string sql = "SELECT " + messageColumns() +
                      " FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id "
                      "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID LEFT JOIN chat c ON "
                      "c.ROWID = cmj.chat_id WHERE " +
                      (guid ? "c.guid = " + *guid + " AND " : std::string()) + "m.ROWID IN (" + page +
                      ") ORDER BY m.ROWID " + (query.afterId ? "ASC" : "DESC") + ";";
    return must(m_db.query<Message>(sql, statement.params(),
                                    [&previews](const Row& row) { return messageFrom(row, previews); }));
}

// Builds the statement that picks the page's message ids. Its parameters go into the same builder
// as the outer statement's, so the text returned is valid only together with that builder.
std::string MessageQueries::pageIds(StatementBuilder& statement, const MessageQuery& query,
                                    const std::optional<std::string>& guid, const MessageIds& ids,
                                    int64_t limit) const {
    // A conversation's page is taken from its own index; without it SQLite walks every message newest
    // first looking for the conversation's, which for a quiet conversation is most of the table.
    std::string from = "message pm";
    std::string id = "pm.ROWID";
    if (guid) {
        from = "chat_message_join pj JOIN message pm ON pm.ROWID = pj.message_id";
        id = "pj.message_id";
        statement.require("pj.chat_id = (SELECT ROWID FROM chat WHERE guid = " + *guid + ")");
    }
    if (query.beforeId)
        statement.require(id + " < " + statement.bind(Value::integer(*query.beforeId)));
    if (query.afterId)
        statement.require(id + " > " + statement.bind(Value::integer(*query.afterId)));
    // This bound may stand beside afterId; both conditions then apply and the higher one decides.
    if (ids.above)
        statement.require(id + " > " + statement.bind(Value::integer(*ids.above)));
    if (ids.among)
        statement.requireIn(id, *ids.among);
    if (hasSearchText(query.search)) {
        // Many messages keep their text only in the attributed body; the same pattern is matched there.
        std::string pattern = statement.bind(Value::text("%" + *query.search + "%"));
        // The two tests form a single condition. As separate ones they would both have to hold,
        // and a message with its text in only one of the places would be missed.
        statement.require("pm.text LIKE " + pattern + " OR " + ChatDatabase::attributedTextFunction +
                          "(pm.attributedBody) LIKE " + pattern);
    }
    // The direction decides which ids survive the limit: with beforeId 50 and a limit of 3,
    // descending order takes 49, 48 and 47, the ones next to the cursor. The outer statement must
    // sort the same way.
    return "SELECT " + id + " FROM " + from + " " + statement.whereClause() + " ORDER BY " + id + " " +
           (query.afterId ? "ASC" : "DESC") + " LIMIT " + statement.bind(Value::integer(limit));
}

// A column that this database lacks is selected as NULL under the same name. The statement can
// then be prepared on each schema, and messageFrom finds every name it reads. A new optional
// column needs its schema flag here as well as a line there.
std::string MessageQueries::messageColumns() const {
    std::string optional;
    auto column = [&](bool present, const char* name) {
        // Each piece ends in a comma, since the date columns always follow.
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
    return "m.ROWID AS message_id, m.guid AS guid, m.text AS text, m.subject AS subject, "
           "m.attributedBody AS attributedBody, m.is_from_me AS is_from_me, m.is_read AS is_read, "
           "m.is_delivered AS is_delivered, m.is_sent AS is_sent, m.item_type AS item_type, m.service AS "
           "service, m.cache_has_attachments AS cache_has_attachments, m.associated_message_guid AS "
           "associated_message_guid, m.associated_message_type AS associated_message_type, " +
           optional + ChatDatabase::unixDate("m.date") + " AS date_unix, " +
           ChatDatabase::unixDate("m.date_read") + " AS date_read_unix, " +
           ChatDatabase::unixDate("m.date_delivered") +
           " AS date_delivered_unix, h.id AS handle_address, c.guid AS chat_guid, c.ROWID AS chat_id";
}

// Makes a message from one joined row, so a message in several conversations is made once for
// each, differing in its conversation fields. Attachments and the link preview are still missing
// at this point; the preview's raw form waits in `previews` under the message id.
std::optional<Message> MessageQueries::messageFrom(const SQLiteDatabase::Row& row, Previews& previews) {
    auto id = row.integer("message_id");
    auto guid = row.string("guid");
    // Without an id or a guid nothing can refer to the message, so the row gives none.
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
    // NULL reads as false in these flags, which also covers an audio column the schema does not
    // have.
    message.isFromMe = row.integer("is_from_me").value_or(0) != 0;
    message.isRead = row.integer("is_read").value_or(0) != 0;
    message.isDelivered = row.integer("is_delivered").value_or(0) != 0;
    message.isSent = row.integer("is_sent").value_or(0) != 0;
    message.isAudioMessage = row.integer("is_audio_message").value_or(0) != 0;
    // The message's own date falls back to a default value when it is missing, whereas the read
    // and delivered dates stay unset, so that "not yet" can be told from a time.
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
    // Several rows of one message carry the same payload, and the later one just replaces the
    // entry.
    if (auto preview = RichLink::parse(bytesOf(row.data("payload_data"))))
        previews.insert_or_assign(message.id, std::move(*preview));
    return message;
}

// Reads the attachments of all messages in the page together instead of querying for each message.
// They are sorted by the join table's row id, which gives the positions that link previews rely
// on.
void MessageQueries::addAttachments(std::vector<Message>& messages) {
    auto byMessage = must(rowsByIds<Attachment>(
        m_db,
        "maj.message_id AS message_id, a.ROWID AS attachment_id, a.guid AS guid, a.transfer_name AS "
        "transfer_name, a.filename AS filename, a.mime_type AS mime_type, a.uti AS uti, a.total_bytes AS "
        "total_bytes, a.is_sticker AS is_sticker FROM message_attachment_join maj JOIN attachment a ON "
        "a.ROWID = maj.attachment_id",
        "maj.message_id", idsOf(messages, &Message::id),
        [this](const Row& row) -> std::optional<std::pair<int64_t, Attachment>> {
            auto messageId = row.integer("message_id");
            auto attachmentId = row.integer("attachment_id");
            if (!messageId || !attachmentId)
                return std::nullopt;
            Attachment attachment;
            attachment.id = *attachmentId;
            attachment.guid = row.string("guid").value_or("");
            auto path = row.string("filename");
            attachment.filename = row.string("transfer_name");
            // Without a transfer name the last part of the path is used: "~/a/b.jpg" gives
            // "b.jpg". In a path without a slash the search returns npos, and adding 1 wraps to 0,
            // so the whole path is kept.
            if (!attachment.filename && path)
                attachment.filename = path->substr(path->find_last_of('/') + 1);
            attachment.uti = row.string("uti");
            attachment.mimeType = row.string("mime_type");
            // A stored type wins; only without one is it worked out from the uti, the name and the
            // expanded path.
            if (!attachment.mimeType)
                attachment.mimeType = MimeTypes::from(
                    attachment.uti, attachment.filename,
                    path ? std::optional(Paths::expandTilde(*path, m_homeDirectory)) : std::nullopt);
            attachment.totalBytes = row.integer("total_bytes").value_or(0);
            attachment.isSticker = row.integer("is_sticker").value_or(0) != 0;
            attachment.url = Attachment::urlFor(*attachmentId);
            return std::make_pair(*messageId, std::move(attachment));
        },
        " ORDER BY maj.message_id, maj.ROWID"));
    // Copied rather than moved, because a message with several rows needs its attachments on each
    // of them.
    for (auto& message : messages)
        if (auto it = byMessage.find(message.id); it != byMessage.end())
            message.attachments = it->second;
}

// MAX over an empty table still returns one row, holding NULL, which becomes 0. Asking for the
// messages above 0 then starts from the beginning.
int64_t MessageQueries::latestId() {
    auto ids = must(m_db.query<int64_t>("SELECT MAX(ROWID) AS max_id FROM message;", {}, [](const Row& row) {
        return std::optional<int64_t>(row.integer("max_id").value_or(0));
    }));
    return ids.empty() ? int64_t(0) : ids.front();
}

namespace {

// A message's id and guid from a row with "id" and "guid".
std::optional<std::pair<int64_t, std::string>> idAndGuid(const Row& row) {
    auto id = row.integer("id");
    auto guid = row.string("guid");
    if (!id || !guid)
        return std::nullopt;
    return std::pair{*id, *guid};
}

} // namespace

// Newest first, unlike guidsAbove; a caller that needs ascending ids has to sort them.
std::vector<std::pair<int64_t, std::string>> MessageQueries::recentGuids(int64_t limit) {
    return must(m_db.query<std::pair<int64_t, std::string>>(
        "SELECT ROWID AS id, guid FROM message ORDER BY ROWID DESC LIMIT ?;", {Value::integer(limit)},
        idAndGuid));
}

// The bound itself is excluded, so passing the last id seen gives only later messages. There is no
// limit on how many come back.
std::vector<std::pair<int64_t, std::string>> MessageQueries::guidsAbove(int64_t afterId) {
    return must(m_db.query<std::pair<int64_t, std::string>>(
        "SELECT ROWID AS id, guid FROM message WHERE ROWID > ? ORDER BY ROWID;", {Value::integer(afterId)},
        idAndGuid));
}

std::optional<std::string> MessageQueries::guid(int64_t id) {
    auto guids =
        must(m_db.query<std::string>("SELECT guid FROM message WHERE ROWID = ?;", {Value::integer(id)},
                                     [](const Row& row) { return row.string("guid"); }));
    if (guids.empty())
        return std::nullopt;
    return guids.front();
}

// The limit counts joined rows here, not messages: a message in two conversations gives two
// states, one per conversation guid, and takes two places. A message in no conversation gives one
// state without a guid.
std::vector<ReadState> MessageQueries::readStates(int64_t afterId, int64_t limit) {
    std::string sql =
        "SELECT m.ROWID AS message_id, m.is_from_me AS is_from_me, m.is_read AS is_read, "
        "m.is_delivered AS is_delivered, " +
        ChatDatabase::unixDate("m.date_read") + " AS date_read_unix, " +
        ChatDatabase::unixDate("m.date_delivered") +
        " AS date_delivered_unix, c.guid AS chat_guid FROM message m "
        "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID "
        "LEFT JOIN chat c ON c.ROWID = cmj.chat_id WHERE m.ROWID > ? ORDER BY m.ROWID ASC LIMIT ?;";
    return must(m_db.query<ReadState>(sql, {Value::integer(afterId), Value::integer(limit)},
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
                                      }));
}

namespace {

// An indexable message from a row with "id", "text", "body" and "chats" (its conversations, by comma).
std::optional<IndexableMessage> indexableFrom(const Row& row) {
    auto id = row.integer("id");
    if (!id)
        return std::nullopt;
    IndexableMessage message;
    message.id = *id;
    message.text = row.string("text");
    if (auto body = row.data("body")) {
        auto bodyText = AttributedBody::extractText(*body);
        // The body's text is kept only where it differs from the text column, so that the same
        // words are not handed over twice.
        if (bodyText != message.text)
            message.bodyText = std::move(bodyText);
    }
    // A message in no conversation has NULL here and keeps an empty list.
    if (auto chats = row.string("chats")) {
        size_t at = 0;
        // For "12,7" the first round takes 12 and moves to position 3; the second finds no comma,
        // takes the rest as 7 and moves past the end, which stops the loop.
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

// The conversations are gathered in a subquery instead of a join, so each message stays one row
// and a limit counts messages.
constexpr const char* indexableColumns =
    "SELECT m.ROWID AS id, m.text AS text, m.attributedBody AS body, (SELECT group_concat(chat_id) FROM "
    "chat_message_join WHERE message_id = m.ROWID) AS chats FROM message m ";

} // namespace

std::vector<IndexableMessage> MessageQueries::indexable(int64_t afterId, int64_t limit,
                                                        std::optional<int64_t> throughId) {
    // SQLite takes a negative LIMIT as no limit at all, so anything below 1 is raised to 1.
    std::vector<Value> params{Value::integer(afterId), Value::integer(std::max<int64_t>(limit, 1))};
    std::string through;
    // The third parameter is added only along with the condition that uses it, so the values bound
    // match the placeholders in the statement.
    if (throughId) {
        through = " AND ROWID <= ?3";
        params.push_back(Value::integer(*throughId));
    }
    // The inner select settles which ids are wanted before the outer one reads their text and
    // conversations.
    return must(m_db.query<IndexableMessage>(
        std::string(indexableColumns) + "WHERE m.ROWID IN (SELECT ROWID FROM message WHERE ROWID > ?1" +
            through + " ORDER BY ROWID LIMIT ?2) ORDER BY m.ROWID;",
        params, indexableFrom));
}

std::vector<IndexableMessage> MessageQueries::recentIndexable(std::chrono::seconds window, int64_t throughId,
                                                              int64_t limit) {
    // Dates count from 2001, in nanoseconds or (on older Macs) in seconds: both ranges, each on the date
    // index.
    int64_t since = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch() - window)
                        .count() -
                    ChatDatabase::appleEpochOffset;
    // For a start of 700000000 seconds, ?1 is 700000000000000000 and ?2 is 700000000. A date in
    // nanoseconds is also above ?2, so without the upper bound ?3 each such message would pass as
    // recent. Rows come in id order, not date order, so a limit that cuts the result keeps the
    // lowest ids.
    return must(m_db.query<IndexableMessage>(
        std::string(indexableColumns) +
            "WHERE (m.date > ?1 OR (m.date > ?2 AND m.date <= ?3)) AND m.ROWID <= ?4 "
            "ORDER BY m.ROWID LIMIT ?5;",
        {Value::integer(since * 1000000000), Value::integer(since),
         Value::integer(ChatDatabase::largestSecondsDate), Value::integer(throughId),
         Value::integer(std::max<int64_t>(limit, 1))},
        indexableFrom));
}

// Counts the rows of the message table itself, so a message in several conversations counts once.
int64_t MessageQueries::count() {
    auto counts = must(m_db.query<int64_t>("SELECT COUNT(*) AS n FROM message;", {},
                                           [](const Row& row) { return row.integer("n"); }));
    return counts.empty() ? int64_t(0) : counts.front();
}

} // namespace quorvel

/*
 * Creates or opens a Messages-style SQLite database and fills it with handles, chats, messages and
 * attachments. The constructor settles which of two schemas is in use, and later inserts follow
 * that choice, refusing values the older tables can't hold. Rows are linked by the ids the add
 * methods return, so handles come before the chats that list them, chats before their messages,
 * and messages before their attachments. Triggers in the database fill the cached columns as link
 * rows arrive. Each write runs in a transaction, and batch() joins several into one.
 */
#include "sample/MessagesDatabaseWriter.h"

#include "sample/Checked.h"
#include "sample/TypedStream.h"

#include <random>
#include <variant>

namespace quorvel::sample {

namespace {

// Unix time of 2001-01-01 00:00:00 UTC, the zero point of Apple's reference date.
constexpr int64_t appleEpoch = 978307200;

// Our own rendering of the tables Messages keeps, reduced to what the agent and its tools read, with the
// indexes and insert triggers of the real schema for those columns.
constexpr const char* commonTables = R"sql(
CREATE TABLE handle (
    ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,
    id TEXT NOT NULL,
    country TEXT,
    service TEXT NOT NULL,
    uncanonicalized_id TEXT,
    UNIQUE (id, service));
CREATE TABLE chat_handle_join (
    chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
    handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE,
    UNIQUE (chat_id, handle_id));
CREATE TABLE message_attachment_join (
    message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
    attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE,
    UNIQUE (message_id, attachment_id));
CREATE TABLE attachment (
    ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
    guid TEXT UNIQUE NOT NULL,
    created_date INTEGER DEFAULT 0,
    filename TEXT,
    uti TEXT,
    mime_type TEXT,
    transfer_state INTEGER DEFAULT 0,
    is_outgoing INTEGER DEFAULT 0,
    transfer_name TEXT,
    total_bytes INTEGER DEFAULT 0,
    is_sticker INTEGER DEFAULT 0);
CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join (handle_id);
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join (message_id);
CREATE INDEX message_attachment_join_idx_attachment_id ON message_attachment_join (attachment_id);
)sql";

// The newer layout repeats a message's date in chat_message_join, so that one index can find and
// order a chat's messages. The trigger carries later changes of message.date into that copy: if a
// date goes from 10 to 20, its join rows holding 10 become 20. It doesn't fire on insert, so
// whoever adds a join row must supply message_date, or it stays 0.
constexpr const char* currentTables = R"sql(
CREATE TABLE message (
    ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
    guid TEXT UNIQUE NOT NULL,
    text TEXT,
    handle_id INTEGER DEFAULT 0,
    subject TEXT,
    attributedBody BLOB,
    service TEXT,
    account TEXT,
    error INTEGER DEFAULT 0,
    date INTEGER,
    date_read INTEGER,
    date_delivered INTEGER,
    is_delivered INTEGER DEFAULT 0,
    is_finished INTEGER DEFAULT 0,
    is_from_me INTEGER DEFAULT 0,
    is_read INTEGER DEFAULT 0,
    is_sent INTEGER DEFAULT 0,
    cache_has_attachments INTEGER DEFAULT 0,
    cache_roomnames TEXT,
    is_audio_message INTEGER DEFAULT 0,
    item_type INTEGER DEFAULT 0,
    other_handle INTEGER DEFAULT 0,
    associated_message_guid TEXT,
    associated_message_type INTEGER DEFAULT 0,
    balloon_bundle_id TEXT,
    payload_data BLOB,
    expressive_send_style_id TEXT,
    reply_to_guid TEXT,
    is_spam INTEGER DEFAULT 0,
    thread_originator_guid TEXT,
    thread_originator_part TEXT);
CREATE TABLE chat (
    ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
    guid TEXT UNIQUE NOT NULL,
    style INTEGER,
    state INTEGER,
    properties BLOB,
    chat_identifier TEXT,
    service_name TEXT,
    room_name TEXT,
    is_archived INTEGER DEFAULT 0,
    display_name TEXT,
    group_id TEXT,
    is_filtered INTEGER DEFAULT 0,
    last_read_message_timestamp INTEGER DEFAULT 0,
    is_blackholed INTEGER DEFAULT 0);
CREATE TABLE chat_message_join (
    chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
    message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
    message_date INTEGER DEFAULT 0,
    PRIMARY KEY (chat_id, message_id));
CREATE INDEX message_idx_thread_originator_guid ON message (thread_originator_guid);
CREATE INDEX chat_message_join_idx_message_date_id_chat_id ON chat_message_join (chat_id, message_date, message_id);
CREATE TRIGGER update_message_date_after_update_on_message AFTER UPDATE OF date ON message
BEGIN
    UPDATE chat_message_join SET message_date = NEW.date WHERE message_id = NEW.ROWID AND message_date != NEW.date;
END;
)sql";

// The older layout has no message_date in the join table, no filtering columns in chat and no
// thread, reply, effect, balloon, audio, spam or payload columns in message. Code that writes
// those must check m_schema first.
constexpr const char* legacyTables = R"sql(
CREATE TABLE message (
    ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
    guid TEXT UNIQUE NOT NULL,
    text TEXT,
    handle_id INTEGER DEFAULT 0,
    subject TEXT,
    attributedBody BLOB,
    service TEXT,
    account TEXT,
    error INTEGER DEFAULT 0,
    date INTEGER,
    date_read INTEGER,
    date_delivered INTEGER,
    is_delivered INTEGER DEFAULT 0,
    is_finished INTEGER DEFAULT 0,
    is_from_me INTEGER DEFAULT 0,
    is_read INTEGER DEFAULT 0,
    is_sent INTEGER DEFAULT 0,
    cache_has_attachments INTEGER DEFAULT 0,
    cache_roomnames TEXT,
    item_type INTEGER DEFAULT 0,
    other_handle INTEGER DEFAULT 0,
    associated_message_guid TEXT,
    associated_message_type INTEGER DEFAULT 0);
CREATE TABLE chat (
    ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
    guid TEXT UNIQUE NOT NULL,
    style INTEGER,
    state INTEGER,
    properties BLOB,
    chat_identifier TEXT,
    service_name TEXT,
    room_name TEXT,
    is_archived INTEGER DEFAULT 0,
    display_name TEXT,
    group_id TEXT);
CREATE TABLE chat_message_join (
    chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
    message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
    PRIMARY KEY (chat_id, message_id));
)sql";

// Has to run after the tables, since it names columns of message, chat and both message join
// tables. The triggers maintain two cached columns that the insert code leaves out. An attachment
// link sets cache_has_attachments to 1. A chat link rebuilds cache_roomnames from all the
// message's chats; group_concat skips nulls, so rooms "a" and NULL give "a", and one-to-one chats
// without a room name leave it NULL. A chat row missing at that moment contributes nothing.
constexpr const char* commonIndexes = R"sql(
CREATE INDEX message_idx_date ON message (date);
CREATE INDEX message_idx_handle ON message (handle_id, date);
CREATE INDEX message_idx_handle_id ON message (handle_id);
CREATE INDEX message_idx_is_read ON message (is_read, is_from_me, is_finished);
CREATE INDEX message_idx_isRead_isFromMe_itemType ON message (is_read, is_from_me, item_type);
CREATE INDEX message_idx_is_sent_is_from_me_error ON message (is_sent, is_from_me, error);
CREATE INDEX message_idx_associated_message ON message (associated_message_guid);
CREATE INDEX message_idx_cache_has_attachments ON message (cache_has_attachments);
CREATE INDEX message_idx_other_handle ON message (other_handle);
CREATE INDEX chat_message_join_idx_chat_id ON chat_message_join (chat_id);
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join (message_id);
CREATE INDEX chat_idx_chat_identifier ON chat (chat_identifier);
CREATE INDEX chat_idx_chat_identifier_service_name ON chat (chat_identifier, service_name);
CREATE INDEX chat_idx_chat_room_name_service_name ON chat (room_name, service_name);
CREATE INDEX chat_idx_is_archived ON chat (is_archived);
CREATE INDEX chat_idx_group_id ON chat (group_id);
CREATE TRIGGER after_insert_on_message_attachment_join AFTER INSERT ON message_attachment_join
BEGIN
    UPDATE message SET cache_has_attachments = 1 WHERE message.ROWID = NEW.message_id;
END;
CREATE TRIGGER after_insert_on_chat_message_join AFTER INSERT ON chat_message_join
BEGIN
    UPDATE message SET cache_roomnames = (
        SELECT group_concat(c.room_name) FROM chat c INNER JOIN chat_message_join j ON c.ROWID = j.chat_id
        WHERE j.message_id = NEW.message_id)
    WHERE message.ROWID = NEW.message_id;
END;
)sql";

using Bound = WritableSQLiteDatabase::Value;

// An empty optional becomes the monostate alternative, while an optional holding an empty string
// stays a string, so the two remain distinct.
template <class T> Bound nullable(const std::optional<T>& value) {
    if (!value)
        return std::monostate{};
    return *value;
}

std::string placeholders(size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += i ? ", ?" : "?";
    return out;
}

// Columns left out of the list get the table's defaults. Table and column names are joined into
// the SQL text because SQLite can't bind identifiers, so they must be literals from this code;
// values go through placeholders in the same order. For id and service in handle the statement is
// "INSERT INTO handle (id, service) VALUES (?, ?);".
void insert(WritableSQLiteDatabase& db, const std::string& table,
            const std::vector<std::pair<std::string, Bound>>& columns) {
    std::string names;
    std::vector<Bound> values;
    for (const auto& [name, value] : columns) {
        names += names.empty() ? name : ", " + name;
        values.push_back(value);
    }
    checked<MessagesDatabaseWriter::Error>(
        checked<MessagesDatabaseWriter::Error>(db.prepare("INSERT INTO " + table + " (" + names +
                                                          ") VALUES (" + placeholders(values.size()) + ");"))
            .bindAll(values)
            .run());
}

} // namespace

// A count of 978307260 gives 60 seconds and so 60000000000 here; dates before 2001 come out
// negative. The product fits in 64 bits for about 292 years either side of 2001.
int64_t appleNanoseconds(Date date) {
    return appleSeconds(date) * 1000000000;
}
int64_t appleSeconds(Date date) {
    return date.time_since_epoch().count() - appleEpoch;
}

// The schema argument counts only when the database has no message table yet. For an existing one
// the layout is read from the tables, and the argument is overridden.
MessagesDatabaseWriter::MessagesDatabaseWriter(const std::string& path, Schema schema) : m_schema(schema) {
    m_db = checked<Error>(WritableSQLiteDatabase::open(path, 5000));
    // Outside the transaction below, because SQLite doesn't switch into WAL mode while one is
    // open.
    execute("PRAGMA journal_mode = WAL;");
    bool empty = !checked<Error>(
        checked<Error>(m_db->prepare("SELECT 1 FROM sqlite_master WHERE name = 'message';")).step());
    if (empty) {
        // One transaction for all the definitions, because the next open takes the presence of
        // message to mean that the whole schema is there. Indexes and triggers come last, as they
        // need the tables.
        transaction([&] {
            execute(schema == Schema::current ? currentTables : legacyTables);
            execute(commonTables);
            execute(commonIndexes);
        });
    } else {
        m_schema = hasNewerColumns() ? Schema::current : Schema::legacy;
    }
}

MessagesDatabaseWriter::~MessagesDatabaseWriter() = default;

// This one column stands for the whole newer layout, including message_date in the join table and
// the filtering columns in chat. A new column outside that group would need its own check.
bool MessagesDatabaseWriter::hasNewerColumns() {
    return checked<Error>(
        checked<Error>(
            m_db->prepare(
                "SELECT 1 FROM pragma_table_info('message') WHERE name = 'thread_originator_guid';"))
            .step());
}

void MessagesDatabaseWriter::execute(const std::string& sql) {
    checked<Error>(m_db->execute(sql));
}

// SQLite can't nest BEGIN, so only the outermost call opens a transaction and inner calls simply
// run their work inside it. A batch of 100 addMessage calls thus commits once. An inner call has
// no savepoint of its own: if its exception is caught within the batch, the statements it had
// already run remain part of the outer transaction.
void MessagesDatabaseWriter::transaction(const std::function<void()>& work) {
    if (m_depth > 0) {
        work();
        return;
    }
    // Raised before the work starts, so that calls made from it see a depth above 0, and lowered
    // on both ways out; a count left raised would make later writes run without a transaction.
    ++m_depth;
    try {
        checked<Error>(m_db->transaction([&]() -> Result<void> {
            work();
            return {};
        }));
    } catch (...) {
        --m_depth;
        throw;
    }
    --m_depth;
}

void MessagesDatabaseWriter::batch(const std::function<void()>& work) {
    transaction(work);
}

// Gives 32 random uppercase hex digits, with dashes before digits 8, 12, 16 and 20 counted from 0:
// groups of 8, 4, 4, 4 and 12, 36 characters in all. The generator is per thread, so concurrent
// calls share no state.
std::string MessagesDatabaseWriter::makeGuid() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char hex[] = "0123456789ABCDEF";
    std::string guid;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            guid.push_back('-');
        guid.push_back(hex[random() & 0xF]);
    }
    return guid;
}

// The table allows an address once per service, so adding the same pair again fails; the same
// address under another service gets its own row and id.
int64_t MessagesDatabaseWriter::addHandle(const Handle& handle) {
    int64_t id = 0;
    transaction([&] {
        insert(*m_db, "handle",
               {{"id", handle.address},
                {"service", handle.service},
                {"uncanonicalized_id", nullable(handle.uncanonicalizedId)}});
        id = m_db->lastInsertId();
    });
    return id;
}

// The chat and its participants are written in one transaction, addParticipant joining the one
// opened here. A handle listed twice violates the join table's UNIQUE constraint and fails the
// whole call.
int64_t MessagesDatabaseWriter::addChat(const Chat& chat) {
    int64_t id = 0;
    transaction([&] {
        std::vector<std::pair<std::string, Bound>> columns{
            {"guid", chat.guid.empty() ? makeGuid() : chat.guid},
            {"style", chat.style},
            {"state", int64_t(3)},
            {"chat_identifier", nullable(chat.chatIdentifier)},
            {"service_name", nullable(chat.serviceName)},
            {"room_name", nullable(chat.roomName)},
            {"display_name", nullable(chat.displayName)},
        };
        if (m_schema == Schema::current) {
            columns.emplace_back("is_filtered", int64_t(chat.isFiltered));
            columns.emplace_back("is_blackholed", int64_t(chat.isBlackholed));
        } else if (chat.isFiltered || chat.isBlackholed) {
            throw Error("the older schema has no conversation filtering or junk marks");
        }
        insert(*m_db, "chat", columns);
        // Read before the participants are added, because each join row inserted changes SQLite's
        // last insert id.
        id = m_db->lastInsertId();
        for (int64_t handle : chat.handles)
            addParticipant(id, handle);
    });
    return id;
}

void MessagesDatabaseWriter::addParticipant(int64_t chatId, int64_t handleId) {
    transaction([&] { insert(*m_db, "chat_handle_join", {{"chat_id", chatId}, {"handle_id", handleId}}); });
}

// A ready-made attributedBody wins over attributedText, which is encoded only when no body is
// given; with neither, the column is NULL. The text column isn't filled from either, so a message
// with only attributedText has its words in the body alone. Dates are stored as passed, in
// whatever unit the caller chose.
int64_t MessagesDatabaseWriter::addMessage(const Message& message) {
    Bound body = nullable(message.attributedBody);
    if (!message.attributedBody && message.attributedText)
        body = TypedStream::attributedString(*message.attributedText);

    std::vector<std::pair<std::string, Bound>> columns{
        {"guid", message.guid.empty() ? makeGuid() : message.guid},
        {"text", nullable(message.text)},
        {"handle_id", message.handleId},
        {"subject", nullable(message.subject)},
        {"attributedBody", body},
        {"service", nullable(message.service)},
        {"date", message.date},
        {"date_read", message.dateRead},
        {"date_delivered", message.dateDelivered},
        {"is_delivered", int64_t(message.isDelivered)},
        {"is_finished", int64_t(1)},
        {"is_from_me", int64_t(message.isFromMe)},
        {"is_read", int64_t(message.isRead)},
        {"is_sent", int64_t(message.isSent)},
        {"item_type", message.itemType},
        {"associated_message_guid", nullable(message.associatedMessageGuid)},
        {"associated_message_type", message.associatedMessageType},
    };
    // Optionals count as soon as they hold a value, even an empty string. On the older schema any
    // of these stops the call before a row is written, so no data is dropped silently.
    bool newer = message.threadOriginatorGuid || message.replyToGuid || message.expressiveSendStyleId ||
                 message.balloonBundleId || message.isAudioMessage || message.isSpam || message.payloadData;
    if (m_schema == Schema::current) {
        columns.insert(columns.end(),
                       {
                           {"thread_originator_guid", nullable(message.threadOriginatorGuid)},
                           {"reply_to_guid", nullable(message.replyToGuid)},
                           {"expressive_send_style_id", nullable(message.expressiveSendStyleId)},
                           {"balloon_bundle_id", nullable(message.balloonBundleId)},
                           {"is_audio_message", int64_t(message.isAudioMessage)},
                           {"is_spam", int64_t(message.isSpam)},
                           {"payload_data", nullable(message.payloadData)},
                       });
    } else if (newer) {
        throw Error("the older schema has no columns for threads, replies, effects, balloons, audio, spam or "
                    "payloads");
    }

    int64_t id = 0;
    transaction([&] {
        insert(*m_db, "message", columns);
        // Must be taken before the join inserts, which change the last insert id. The chats have
        // to exist by then for the trigger to pick up their room names, and a chat listed twice
        // breaks the join table's primary key.
        id = m_db->lastInsertId();
        for (int64_t chat : message.chats) {
            // The date goes into the join row as well, since the trigger on message covers only
            // later updates.
            if (m_schema == Schema::current)
                insert(*m_db, "chat_message_join",
                       {{"chat_id", chat}, {"message_id", id}, {"message_date", message.date}});
            else
                insert(*m_db, "chat_message_join", {{"chat_id", chat}, {"message_id", id}});
        }
    });
    return id;
}

// The attachment row goes first because the link needs its id. Inserting the link fires the
// trigger that marks the message as having attachments, which works only if messageId already
// exists. File name and size are recorded as given; no file is opened here.
int64_t MessagesDatabaseWriter::addAttachment(int64_t messageId, const Attachment& attachment) {
    int64_t id = 0;
    transaction([&] {
        insert(*m_db, "attachment",
               {{"guid", attachment.guid.empty() ? makeGuid() : attachment.guid},
                {"created_date", attachment.createdDate},
                {"filename", nullable(attachment.filename)},
                {"uti", nullable(attachment.uti)},
                {"mime_type", nullable(attachment.mimeType)},
                {"transfer_state", int64_t(5)},
                {"is_outgoing", int64_t(attachment.isOutgoing)},
                {"transfer_name", nullable(attachment.transferName)},
                {"total_bytes", attachment.totalBytes},
                {"is_sticker", int64_t(attachment.isSticker)}});
        id = m_db->lastInsertId();
        insert(*m_db, "message_attachment_join", {{"message_id", messageId}, {"attachment_id", id}});
    });
    return id;
}

// Stores dateRead unconverted, so it must be in the unit used for the message's other dates. An id
// that matches no row updates nothing and raises no SQL error; a second call replaces the earlier
// read date.
void MessagesDatabaseWriter::markRead(int64_t messageId, int64_t dateRead) {
    transaction([&] {
        checked<Error>(
            checked<Error>(m_db->prepare("UPDATE message SET is_read = 1, date_read = ? WHERE ROWID = ?;"))
                .bindAll({dateRead, messageId})
                .run());
    });
}

// Works like markRead on the delivery columns, and leaves is_sent and is_read as they were.
void MessagesDatabaseWriter::markDelivered(int64_t messageId, int64_t dateDelivered) {
    transaction([&] {
        checked<Error>(
            checked<Error>(
                m_db->prepare("UPDATE message SET is_delivered = 1, date_delivered = ? WHERE ROWID = ?;"))
                .bindAll({dateDelivered, messageId})
                .run());
    });
}

} // namespace quorvel::sample

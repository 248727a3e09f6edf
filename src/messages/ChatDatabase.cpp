#include "messages/ChatDatabase.h"

#include "base/Paths.h"
#include "messages/ChatDatabaseRows.h"
#include "messages/ConversationQueries.h"
#include "messages/MessageQueries.h"
#include "settings/Config.h"
#include "sqlite/SQLiteFailure.h"

namespace quorvel {

std::string ChatDatabase::resolveStoredPath(const std::string& storedPath) const {
    return Paths::expandTilde(storedPath, homeDirectory());
}

// The callback given to the connection captures this and empties m_unread. That relies on m_unread
// being declared before m_connection, so that it is built first and destroyed last, and on the
// class not being copyable.
ChatDatabase::ChatDatabase(std::string sourcePath, std::string homeDirectory, Config& config,
                           std::string supportDirectory)
    : m_config(config), m_homeDirectory(std::move(homeDirectory)),
      m_connection(std::move(sourcePath), config, std::move(supportDirectory), [this] { m_unread.clear(); }) {
}

// The connection and its snapshot go on the queue, after whatever still runs there.
ChatDatabase::~ChatDatabase() {
    m_queue.sync([] {});
}

// Both units give the same result: 700000000 stays as it is, 700000000000000000 is divided down to
// 700000000, and adding the offset makes either 1678307200. A null date stays null. The argument
// is pasted into the SQL three times as it stands, so it must be a column expression and never a
// caller's value.
std::string ChatDatabase::unixDate(const std::string& x) {
    return "(CASE WHEN " + x + " > " + std::to_string(largestSecondsDate) + " THEN " + x +
           " / 1000000000 ELSE " + x + " END + " + std::to_string(appleEpochOffset) + ")";
}

Error ChatDatabase::statementFailure(const Error& failure) {
    // A file SQLite cannot open in the middle of a query is the database's trouble, never a sign that what
    // the caller named does not exist.
    if (sqliteCodeOf(failure) && failure.kind() == Error::Kind::notFound)
        return Error(Error::Kind::storage, failure.description(), failure.code());
    // Failures that do not come from SQLite keep their kind, so a notFound raised by a query
    // itself still reaches the caller as one.
    return failure;
}

// Built anew inside each piece of work, so a retry after reopenAfterDamage sees the new connection
// and its schema.
ConversationQueries ChatDatabase::conversations(SQLiteDatabase& db) {
    return ConversationQueries(db, m_connection.schema(), m_unread);
}

MessageQueries ChatDatabase::messageQueries(SQLiteDatabase& db) {
    return MessageQueries(db, m_connection.schema(), m_narrowing, m_homeDirectory);
}

void ChatDatabase::setSearchNarrowing(SearchNarrowing* narrowing) {
    // Waiting for the queue means that once this returns, no earlier query is still using the
    // previous index, so after passing null the caller may destroy it.
    m_queue.sync([&] { m_narrowing = narrowing; });
}

Result<std::vector<ChatSummary>> ChatDatabase::chats(const ChatQuery& query,
                                                     const ReadPositions& readPositions) {
    // Capturing by reference holds because withConnection waits for the work to finish. The work
    // can run twice, so it must not consume its arguments.
    return withConnection([&](SQLiteDatabase& db) { return conversations(db).list(query, readPositions); });
}

Result<std::optional<ChatSummary>> ChatDatabase::chat(const std::string& guid,
                                                      const ReadPositions& readPositions) {
    return withConnection([&](SQLiteDatabase& db) { return conversations(db).chat(guid, readPositions); });
}

Result<std::vector<ChatDatabase::ChatReference>> ChatDatabase::chatReferences() {
    return withConnection([&](SQLiteDatabase& db) { return conversations(db).references(); });
}

Result<std::vector<Message>> ChatDatabase::messages(const MessageQuery& query) {
    return withConnection([&](SQLiteDatabase& db) { return messageQueries(db).page(query); });
}

Result<std::optional<Message>> ChatDatabase::message(const std::string& guid) {
    return withConnection([&](SQLiteDatabase& db) { return messageQueries(db).withGuid(guid); });
}

Result<int64_t> ChatDatabase::latestMessageId() {
    return withConnection([&](SQLiteDatabase& db) { return messageQueries(db).latestId(); });
}

Result<int64_t> ChatDatabase::messageCount() {
    return withConnection([&](SQLiteDatabase& db) { return messageQueries(db).count(); });
}

Result<std::vector<std::pair<int64_t, std::string>>> ChatDatabase::recentMessageGuids(int64_t limit) {
    return withConnection([&](SQLiteDatabase& db) { return messageQueries(db).recentGuids(limit); });
}

Result<std::vector<std::pair<int64_t, std::string>>> ChatDatabase::messageGuids(int64_t afterId) {
    return withConnection([&](SQLiteDatabase& db) { return messageQueries(db).guidsAbove(afterId); });
}

Result<std::optional<std::string>> ChatDatabase::messageGuid(int64_t id) {
    return withConnection([&](SQLiteDatabase& db) { return messageQueries(db).guid(id); });
}

Result<std::vector<ReadState>> ChatDatabase::readStates(int64_t afterId, int64_t limit) {
    return withConnection([&](SQLiteDatabase& db) { return messageQueries(db).readStates(afterId, limit); });
}

Result<std::vector<ChatDatabase::IndexableMessage>>
ChatDatabase::indexableMessages(int64_t afterId, int64_t limit, std::optional<int64_t> throughId) {
    return withConnection(
        [&](SQLiteDatabase& db) { return messageQueries(db).indexable(afterId, limit, throughId); });
}

Result<std::vector<ChatDatabase::IndexableMessage>>
ChatDatabase::recentIndexableMessages(std::chrono::seconds window, int64_t throughId, int64_t limit) {
    return withConnection(
        [&](SQLiteDatabase& db) { return messageQueries(db).recentIndexable(window, throughId, limit); });
}

Result<std::vector<HandleInfo>> ChatDatabase::handles() {
    using namespace chatdb;
    return withConnection([&](SQLiteDatabase& db) {
        // ORDER BY id means the alias, and so the row id, not the table's own id column, which
        // holds the address.
        return db.query<HandleInfo>(
            "SELECT ROWID AS id, id AS address, service, uncanonicalized_id FROM handle ORDER BY id;", {},
            [](const Row& row) -> std::optional<HandleInfo> {
                auto id = row.integer("id");
                auto address = row.string("address");
                // A handle is of use only with both a row id and an address; a missing service
                // merely falls back to defaultService.
                if (!id || !address)
                    return std::nullopt;
                return HandleInfo{*id, *address, row.string("service").value_or(defaultService),
                                  row.string("uncanonicalized_id")};
            });
    });
}

ScreeningSupport ChatDatabase::screeningSupport() {
    return m_queue.sync([&] {
        // When the database cannot be read, the flags stay as the last successful connect left them.
        (void)m_connection.connected();
        // The flags are copied into the answer while still on the queue, where no other work can
        // reconnect and change the schema in between.
        const auto& schema = m_connection.schema();
        return ScreeningSupport{schema.hasChatFiltered, schema.hasChatBlackholed, schema.hasMessageSpam};
    });
}

Result<void> ChatDatabase::refreshSnapshot() {
    if (!m_config.settings().useSnapshot)
        return {};
    // Skips withConnection, which would first connect to the copy about to be replaced.
    return m_queue.sync([&] { return m_connection.refreshSnapshot(); });
}

Result<uint64_t> ChatDatabase::sourceGeneration() {
    // The work ignores the database it is given, but going through withConnection makes sure a
    // connection exists first, and an unreadable database gives a failure instead of an old
    // number.
    return withConnection([&](SQLiteDatabase&) { return m_connection.sourceGeneration(); });
}

std::optional<std::pair<uint64_t, int64_t>> ChatDatabase::changeStamp() {
    if (m_config.settings().useSnapshot)
        return std::nullopt;
    auto stamp = withConnection([&](SQLiteDatabase& db) -> std::optional<std::pair<uint64_t, int64_t>> {
        // SQLite changes data_version when another connection commits, and its values compare only
        // within one connection. Pairing it with the connection count keeps stamps apart across a
        // reconnect: {3, 7} and {4, 7} differ although the version is equal.
        auto version =
            chatdb::must(db.query<int64_t>("PRAGMA data_version;", {}, [](const SQLiteDatabase::Row& row) {
                return row.integer("data_version");
            }));
        if (version.empty())
            return std::nullopt;
        return std::make_pair(m_connection.connections(), version.front());
    });
    // A failed query and a missing version both end as an absent stamp, so the caller cannot tell
    // them apart.
    return stamp ? *stamp : std::nullopt;
}

} // namespace quorvel

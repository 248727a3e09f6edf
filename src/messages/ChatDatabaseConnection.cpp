#include "messages/ChatDatabaseConnection.h"

#include "messages/AttributedBody.h"
#include "platform/Files.h"
#include "settings/Config.h"
#include "sqlite/SQLiteFailure.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace quorvel {

namespace {

bool isReadableFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in.is_open();
}

} // namespace

ChatDatabaseConnection::ChatDatabaseConnection(std::string sourcePath, Config& config,
                                               std::string supportDirectory, std::function<void()> dropped)
    : m_sourcePath(std::move(sourcePath)), m_config(config), m_supportDirectory(std::move(supportDirectory)),
      m_dropped(std::move(dropped)) {}

ChatDatabaseConnection::~ChatDatabaseConnection() {
    m_db.reset();
    removeSnapshot();
}

Result<void> ChatDatabaseConnection::refreshSnapshot() {
    if (!m_config.settings().useSnapshot)
        return {};
    // A look that finds the files as they were copied costs a stat, not a copy of the database.
    if (m_db && !sourceReplaced() && m_snapshotStamp && *m_snapshotStamp == sourceStamp())
        return {};
    dropConnection();
    return connect();
}

ChatDatabaseConnection::SourceStamp ChatDatabaseConnection::sourceStamp() const {
    SourceStamp stamp;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code error;
        std::string path = m_sourcePath + suffix;
        auto size = std::filesystem::file_size(path, error);
        auto time = std::filesystem::last_write_time(path, error);
        if (error)
            stamp.files.emplace_back(-1, -1);
        else
            stamp.files.emplace_back(static_cast<int64_t>(size),
                                     static_cast<int64_t>(time.time_since_epoch().count()));
    }
    return stamp;
}

Result<SQLiteDatabase*> ChatDatabaseConnection::connected() {
    // Messages, or a restore from backup, can put a new file at the path or rewrite the old one and delete
    // its side files; the old connection would go on reading the deleted ones.
    if (m_db) {
        SourceChange change = sourceChange();
        if (change != SourceChange::none) {
            dropConnection();
            m_rewrittenInPlace = change == SourceChange::replaced;
        }
    }
    if (auto connection = connect(); !connection)
        return connection.error();
    return m_db.get();
}

bool ChatDatabaseConnection::isDamagedFileError(const Error& error) {
    return isDamagedFileFailure(error);
}

void ChatDatabaseConnection::reopenAfterDamage() {
    dropConnection();
    m_rewrittenInPlace = true;
}

namespace {

// The header's change counter, when the header says write-ahead-log mode (bytes 18 and 19 both 2).
std::optional<uint32_t> walModeChangeCounter(const std::string& path) {
    // Through SQLite's file layer: closing a descriptor of our own would drop the locks this process's
    // connections hold on the database, and a writer could then delete the log under them.
    auto header = SQLiteDatabase::readLeadingBytes(path, 28);
    if (!header || (*header)[18] != 2 || (*header)[19] != 2)
        return std::nullopt;
    const auto& h = *header;
    return (uint32_t(h[24]) << 24) | (uint32_t(h[25]) << 16) | (uint32_t(h[26]) << 8) | uint32_t(h[27]);
}

} // namespace

ChatDatabaseConnection::SourceState ChatDatabaseConnection::sourceState() const {
    SourceState state;
    state.main = platform::fileIdentity(m_sourcePath);
    state.wal = platform::fileIdentity(m_sourcePath + "-wal");
    state.shm = platform::fileIdentity(m_sourcePath + "-shm");
    std::error_code error;
    auto size = std::filesystem::file_size(m_sourcePath, error);
    state.size = error ? -1 : static_cast<int64_t>(size);
    state.walModeChangeCounter = walModeChangeCounter(m_sourcePath);
    return state;
}

ChatDatabaseConnection::SourceChange ChatDatabaseConnection::sourceChange() {
    // Nothing else would connect again while the file stays as it is: the copy would be read for ever.
    if (m_connectedInSnapshotMode && !m_config.settings().useSnapshot)
        return SourceChange::snapshotModeLeft;
    SourceState now = sourceState();
    if (!m_sourceState || !now.main || now.main != m_sourceState->main)
        return SourceChange::replaced;
    auto sideFile = [](const std::optional<platform::FileIdentity>& before,
                       const std::optional<platform::FileIdentity>& after) {
        if (before == after)
            return SourceChange::none;
        // A writer that opens the database makes its side files; a connection made before they existed
        // would not see what it writes.
        return before ? SourceChange::replaced : SourceChange::sideFilesAppeared;
    };
    // A snapshot's connection holds no side file of the source open, so Messages deletes them when it quits.
    SourceChange change = m_snapshotStamp ? SourceChange::none
                                          : std::max(sideFile(m_sourceState->wal, now.wal),
                                                     sideFile(m_sourceState->shm, now.shm));
    if (now.size < m_sourceState->size || (now.walModeChangeCounter && m_sourceState->walModeChangeCounter &&
                                           *now.walModeChangeCounter != *m_sourceState->walModeChangeCounter))
        change = SourceChange::replaced;
    // The file grows as the log is checkpointed into it: only a shrink below the largest size seen counts.
    m_sourceState->size = std::max(m_sourceState->size, now.size);
    if (!m_sourceState->walModeChangeCounter)
        m_sourceState->walModeChangeCounter = now.walModeChangeCounter;
    return change;
}

bool ChatDatabaseConnection::sourceReplaced() const {
    auto current = platform::fileIdentity(m_sourcePath);
    return !current || !m_sourceIdentity || *current != *m_sourceIdentity;
}

void ChatDatabaseConnection::dropConnection() {
    m_db.reset();
    m_sourceIdentity.reset();
    m_sourceState.reset();
    if (m_dropped)
        m_dropped();
}

Result<void> ChatDatabaseConnection::connect() {
    if (m_db)
        return {};
    // Taken before opening: a file swapped in between is then noticed by the next operation.
    SourceState state = sourceState();
    auto identity = state.main;
    if (!identity)
        return ChatDatabaseFailure::missing();

    std::optional<std::string> directError;
    std::unique_ptr<SQLiteDatabase> db;
    std::optional<SourceStamp> stamp;
    const bool snapshotMode = m_config.settings().useSnapshot;
    if (!snapshotMode) {
        if (auto opened = SQLiteDatabase::open(m_sourcePath))
            db = std::move(*opened);
        else
            directError = opened.error().description();
    }
    if (!db) {
        // Taken before copying: a write during the copy then shows as a change at the next look.
        stamp = sourceStamp();
        auto copy = makeSnapshot();
        auto opened =
            copy ? SQLiteDatabase::open(*copy) : Result<std::unique_ptr<SQLiteDatabase>>(copy.error());
        if (!opened) {
            if (!isReadableFile(m_sourcePath))
                return ChatDatabaseFailure::noAccess();
            return ChatDatabaseFailure::underlying(directError ? *directError : opened.error().description());
        }
        db = std::move(*opened);
    }

    // SQLite opens lazily: this is the first read of the file, where a file that is not a database, or one
    // locked beyond the busy timeout, shows. Such a connection is not kept, so the next operation tries
    // again.
    auto probed = probeSchema(*db);
    if (probed)
        probed =
            db->defineTextFunction(attributedTextFunction, [](std::optional<std::span<const uint8_t>> body) {
                return body ? AttributedBody::extractText(*body) : std::nullopt;
            });
    if (!probed)
        return ChatDatabaseFailure::underlying(probed.error().description());
    m_db = std::move(db);
    ++m_connections;
    m_sourceIdentity = identity;
    m_sourceState = state;
    m_snapshotStamp = stamp;
    m_connectedInSnapshotMode = snapshotMode;
    // A connection to the live file leaves no use for a copy of the user's messages.
    if (!stamp)
        removeSnapshot();
    if ((m_lastSourceIdentity && *m_lastSourceIdentity != *identity) || m_rewrittenInPlace)
        ++m_sourceGeneration;
    m_rewrittenInPlace = false;
    m_lastSourceIdentity = identity;
    return {};
}

Result<std::string> ChatDatabaseConnection::makeSnapshot() {
    std::string directory =
        m_snapshotDirectory ? *m_snapshotDirectory : m_supportDirectory + "/" + snapshotDirectoryName;
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    // It holds a copy of the user's messages.
    if (!platform::createDirectories(directory, 0700))
        return Error::storage("the snapshot folder " + directory + " could not be created");
    m_snapshotDirectory = directory;

    std::string copy = directory + "/chat.db";
    std::error_code error;
    std::filesystem::copy_file(m_sourcePath, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        return Error::storage(error.message());
    for (const char* suffix : {"-wal", "-shm"}) {
        std::string side = m_sourcePath + suffix;
        if (platform::fileExists(side))
            std::filesystem::copy_file(side, copy + suffix, std::filesystem::copy_options::overwrite_existing,
                                       ignored);
    }
    return copy;
}

void ChatDatabaseConnection::removeSnapshot() {
    if (!m_snapshotDirectory)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(*m_snapshotDirectory, ignored);
    m_snapshotDirectory.reset();
}

Result<void> ChatDatabaseConnection::probeSchema(SQLiteDatabase& db) {
    auto messageColumns = db.columns("message");
    if (!messageColumns)
        return messageColumns.error();
    auto chatColumns = db.columns("chat");
    if (!chatColumns)
        return chatColumns.error();
    auto joinColumns = db.columns("chat_message_join");
    if (!joinColumns)
        return joinColumns.error();
    auto has = [](const std::vector<std::string>& columns, const char* name) {
        for (const auto& column : columns)
            if (column == name)
                return true;
        return false;
    };
    ChatDatabaseSchema schema;
    schema.hasThreadOriginator = has(*messageColumns, "thread_originator_guid");
    schema.hasReplyTo = has(*messageColumns, "reply_to_guid");
    schema.hasExpressive = has(*messageColumns, "expressive_send_style_id");
    schema.hasAudioMessage = has(*messageColumns, "is_audio_message");
    schema.hasBalloonBundle = has(*messageColumns, "balloon_bundle_id");
    schema.hasChatFiltered = has(*chatColumns, "is_filtered");
    schema.hasChatBlackholed = has(*chatColumns, "is_blackholed");
    schema.hasMessageSpam = has(*messageColumns, "is_spam");
    schema.hasPayloadData = has(*messageColumns, "payload_data");
    if (has(*joinColumns, "message_date")) {
        auto trigger =
            db.query<int64_t>("SELECT 1 AS present FROM sqlite_master WHERE type = 'trigger' AND "
                              "name = 'update_message_date_after_update_on_message';",
                              {}, [](const SQLiteDatabase::Row& row) { return row.integer("present"); });
        if (!trigger)
            return trigger.error();
        schema.hasJoinMessageDate = !trigger->empty();
    }
    m_schema = schema;
    return {};
}

} // namespace quorvel

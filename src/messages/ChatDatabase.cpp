#include "messages/ChatDatabase.h"

#include "base/Paths.h"
#include "messages/AttributedBody.h"
#include "platform/SystemInfo.h"
#include "settings/Config.h"

#include <filesystem>
#include <fstream>

namespace quorvel {

std::string ChatDatabase::homeDirectory() const {
    constexpr std::string_view suffix = "/Library/Messages/chat.db";
    if (m_sourcePath.size() > suffix.size() && m_sourcePath.ends_with(suffix))
        return m_sourcePath.substr(0, m_sourcePath.size() - suffix.size());
    return platform::homeDirectory();
}

std::string ChatDatabase::resolveStoredPath(const std::string& storedPath) const {
    return Paths::expandTilde(storedPath, homeDirectory());
}

namespace {

bool isReadableFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in.is_open();
}

} // namespace

ChatDatabase::ChatDatabase(std::string sourcePath, Config& config, std::string supportDirectory)
    : m_sourcePath(std::move(sourcePath)), m_config(config), m_supportDirectory(std::move(supportDirectory)) {
}

ChatDatabase::~ChatDatabase() {
    m_queue.sync([&] {
        m_db.reset();
        if (m_snapshotDirectory) {
            std::error_code ignored;
            std::filesystem::remove_all(*m_snapshotDirectory, ignored);
        }
    });
}

std::string ChatDatabase::unixDate(const std::string& x) {
    return "(CASE WHEN " + x + " > " + std::to_string(largestSecondsDate) + " THEN " + x +
           " / 1000000000 ELSE " + x + " END + " + std::to_string(appleEpochOffset) + ")";
}

ScreeningSupport ChatDatabase::screeningSupport() {
    return m_queue.sync([&] {
        try {
            connectedOnQueue();
        } catch (const std::exception&) {
            // The flags stay as the last successful connect left them.
        }
        return ScreeningSupport{m_schema.hasChatFiltered, m_schema.hasChatBlackholed,
                                m_schema.hasMessageSpam};
    });
}

void ChatDatabase::refreshSnapshot() {
    if (!m_config.settings().useSnapshot)
        return;
    m_queue.sync([&] {
        // A look that finds the files as they were copied costs a stat, not a copy of the database.
        if (m_db && !sourceReplacedOnQueue() && m_snapshotStamp && *m_snapshotStamp == sourceStampOnQueue())
            return;
        dropConnectionOnQueue();
        try {
            connectOnQueue();
        } catch (const std::exception&) {
            // The next operation tries again and reports the failure.
        }
    });
}

uint64_t ChatDatabase::sourceGeneration() {
    return withConnection([&](SQLiteDatabase&) { return m_sourceGeneration; });
}

std::optional<std::pair<uint64_t, int64_t>> ChatDatabase::changeStamp() {
    if (m_config.settings().useSnapshot)
        return std::nullopt;
    try {
        return withConnection([&](SQLiteDatabase& db) -> std::optional<std::pair<uint64_t, int64_t>> {
            auto version = db.query<int64_t>("PRAGMA data_version;", {}, [](const SQLiteDatabase::Row& row) {
                return row.integer("data_version");
            });
            if (version.empty())
                return std::nullopt;
            return std::make_pair(m_connections, version.front());
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ChatDatabase::SourceStamp ChatDatabase::sourceStampOnQueue() const {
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

SQLiteDatabase& ChatDatabase::connectedOnQueue() {
    // Messages, or a restore from backup, can put a new file at the path or rewrite the old one and delete
    // its side files; the old connection would go on reading the deleted ones.
    if (m_db) {
        SourceChange change = sourceChangeOnQueue();
        if (change != SourceChange::none) {
            dropConnectionOnQueue();
            m_rewrittenInPlace = change == SourceChange::replaced;
        }
    }
    connectOnQueue();
    if (!m_db)
        throw DatabaseError::noAccess();
    return *m_db;
}

bool ChatDatabase::isDamagedFileError(const SQLiteDatabase::Error& error) {
    const std::string& text = error.message();
    return text.find("malformed") != std::string::npos || text.find("not a database") != std::string::npos;
}

void ChatDatabase::reopenAfterDamageOnQueue() {
    dropConnectionOnQueue();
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

ChatDatabase::SourceState ChatDatabase::sourceStateOnQueue() const {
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

ChatDatabase::SourceChange ChatDatabase::sourceChangeOnQueue() {
    SourceState now = sourceStateOnQueue();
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

bool ChatDatabase::sourceReplacedOnQueue() const {
    auto current = platform::fileIdentity(m_sourcePath);
    return !current || !m_sourceIdentity || *current != *m_sourceIdentity;
}

void ChatDatabase::dropConnectionOnQueue() {
    m_db.reset();
    m_sourceIdentity.reset();
    m_sourceState.reset();
    m_unread.clear();
}

void ChatDatabase::connectOnQueue() {
    if (m_db)
        return;
    // Taken before opening: a file swapped in between is then noticed by the next operation.
    SourceState state = sourceStateOnQueue();
    auto identity = state.main;
    if (!identity)
        throw DatabaseError::missing();

    std::optional<std::string> directError;
    std::unique_ptr<SQLiteDatabase> db;
    std::optional<SourceStamp> stamp;
    if (!m_config.settings().useSnapshot) {
        try {
            db = std::make_unique<SQLiteDatabase>(m_sourcePath);
        } catch (const std::exception& e) {
            directError = e.what();
        }
    }
    if (!db) {
        try {
            // Taken before copying: a write during the copy then shows as a change at the next look.
            stamp = sourceStampOnQueue();
            db = std::make_unique<SQLiteDatabase>(makeSnapshotOnQueue());
        } catch (const std::exception& e) {
            if (!isReadableFile(m_sourcePath))
                throw DatabaseError::noAccess();
            throw DatabaseError::underlying(directError ? *directError : std::string(e.what()));
        }
    }

    // SQLite opens lazily: this is the first read of the file, where a file that is not a database, or one
    // locked beyond the busy timeout, shows. Such a connection is not kept, so the next operation tries
    // again.
    try {
        probeSchemaOnQueue(*db);
    } catch (const std::exception& e) {
        throw DatabaseError::underlying(e.what());
    }
    db->defineTextFunction(attributedTextFunction, [](std::optional<std::span<const uint8_t>> body) {
        return body ? AttributedBody::extractText(*body) : std::nullopt;
    });
    m_db = std::move(db);
    ++m_connections;
    m_sourceIdentity = identity;
    m_sourceState = state;
    m_snapshotStamp = stamp;
    if ((m_lastSourceIdentity && *m_lastSourceIdentity != *identity) || m_rewrittenInPlace)
        ++m_sourceGeneration;
    m_rewrittenInPlace = false;
    m_lastSourceIdentity = identity;
}

std::string ChatDatabase::makeSnapshotOnQueue() {
    std::string directory =
        m_snapshotDirectory ? *m_snapshotDirectory : m_supportDirectory + "/" + snapshotDirectoryName;
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    // It holds a copy of the user's messages.
    if (!platform::createDirectories(directory, 0700))
        throw std::runtime_error("the snapshot folder " + directory + " could not be created");
    m_snapshotDirectory = directory;

    std::string copy = directory + "/chat.db";
    std::error_code error;
    std::filesystem::copy_file(m_sourcePath, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        throw std::runtime_error(error.message());
    for (const char* suffix : {"-wal", "-shm"}) {
        std::string side = m_sourcePath + suffix;
        if (platform::fileExists(side))
            std::filesystem::copy_file(side, copy + suffix, std::filesystem::copy_options::overwrite_existing,
                                       ignored);
    }
    return copy;
}

void ChatDatabase::probeSchemaOnQueue(SQLiteDatabase& db) {
    auto messageColumns = db.columns("message");
    auto chatColumns = db.columns("chat");
    auto has = [](const std::vector<std::string>& columns, const char* name) {
        for (const auto& column : columns)
            if (column == name)
                return true;
        return false;
    };
    Schema schema;
    schema.hasThreadOriginator = has(messageColumns, "thread_originator_guid");
    schema.hasReplyTo = has(messageColumns, "reply_to_guid");
    schema.hasExpressive = has(messageColumns, "expressive_send_style_id");
    schema.hasAudioMessage = has(messageColumns, "is_audio_message");
    schema.hasBalloonBundle = has(messageColumns, "balloon_bundle_id");
    schema.hasChatFiltered = has(chatColumns, "is_filtered");
    schema.hasChatBlackholed = has(chatColumns, "is_blackholed");
    schema.hasMessageSpam = has(messageColumns, "is_spam");
    schema.hasPayloadData = has(messageColumns, "payload_data");
    schema.hasJoinMessageDate =
        has(db.columns("chat_message_join"), "message_date") &&
        !db.query<int64_t>("SELECT 1 AS present FROM sqlite_master WHERE type = 'trigger' AND "
                           "name = 'update_message_date_after_update_on_message';",
                           {}, [](const SQLiteDatabase::Row& row) { return row.integer("present"); })
             .empty();
    m_schema = schema;
}

} // namespace quorvel

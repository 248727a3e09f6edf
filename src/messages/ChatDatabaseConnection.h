#pragma once

#include "base/Result.h"
#include "platform/Files.h"
#include "sqlite/SQLiteDatabase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class Config;

// Why the Messages database cannot be read, as the failures its reader reports.
struct ChatDatabaseFailure {
    static constexpr const char* noAccessText =
        "Full Disk Access is required to read ~/Library/Messages/chat.db";
    static constexpr const char* missingText =
        "chat.db was not found \u2014 has Messages ever been used on this Mac?";
    static constexpr const char* noAccessReason = "full_disk_access_required";

    static Error noAccess() { return Error::refused(noAccessText).named(noAccessReason); }
    static Error missing() { return Error::unavailable(missingText); }
    static Error underlying(std::string text) { return Error::storage(std::move(text)); }
};

// The optional columns this Messages database has.
struct ChatDatabaseSchema {
    bool hasThreadOriginator = false;
    bool hasReplyTo = false;
    bool hasExpressive = false;
    bool hasAudioMessage = false;
    bool hasBalloonBundle = false;
    bool hasChatFiltered = false;
    bool hasChatBlackholed = false;
    bool hasMessageSpam = false;
    bool hasPayloadData = false;
    // chat_message_join.message_date, kept equal to the message's date by the database's own trigger,
    // so a conversation's last message is found from the join's index alone.
    bool hasJoinMessageDate = false;
};

// The connection to the Messages database: reaches the file directly or through a private copy (the
// snapshot), follows the file (a restore puts another in its place or rewrites it), connects again when it
// changed, and learns which optional columns the schema has. Not thread-safe: ChatDatabase uses it on its
// queue only.
class ChatDatabaseConnection {
public:
    static constexpr const char* snapshotDirectoryName = "snapshot";
    static constexpr const char* attributedTextFunction = "attributed_body_text";

    // `dropped` runs whenever the connection is let go, for what was cached from it.
    ChatDatabaseConnection(std::string sourcePath, Config& config, std::string supportDirectory,
                           std::function<void()> dropped);
    ~ChatDatabaseConnection();
    ChatDatabaseConnection(const ChatDatabaseConnection&) = delete;
    ChatDatabaseConnection& operator=(const ChatDatabaseConnection&) = delete;

    const std::string& sourcePath() const { return m_sourcePath; }
    // Connects (again) first when needed; fails when the database cannot be read.
    Result<SQLiteDatabase*> connected();
    // Whether SQLite said the file is damaged or not a database, which most often means it was rewritten
    // under the connection.
    static bool isDamagedFileError(const Error& error);
    void reopenAfterDamage();
    // In snapshot mode: copies again when the database or its log changed since the last copy; fails when
    // the new copy cannot be read (the next operation tries again).
    Result<void> refreshSnapshot();
    // The schema as the last successful connection found it.
    const ChatDatabaseSchema& schema() const { return m_schema; }
    // How often the file read was found to be another file than the one read before.
    uint64_t sourceGeneration() const { return m_sourceGeneration; }
    // How many connections were made.
    uint64_t connections() const { return m_connections; }

private:
    Result<void> connect();
    void dropConnection();
    bool sourceReplaced() const;
    Result<std::string> makeSnapshot();
    void removeSnapshot();
    Result<void> probeSchema(SQLiteDatabase& db);

    std::string m_sourcePath;
    Config& m_config;
    std::string m_supportDirectory;
    std::function<void()> m_dropped;
    std::unique_ptr<SQLiteDatabase> m_db;
    // The database and its side files as the connection found them. A restore shows as another main file,
    // side files deleted or replaced, a main file that shrank, or (in write-ahead-log mode, where SQLite
    // leaves it alone) a different change counter in its header.
    struct SourceState {
        std::optional<platform::FileIdentity> main;
        std::optional<platform::FileIdentity> wal;
        std::optional<platform::FileIdentity> shm;
        int64_t size = 0;
        std::optional<uint32_t> walModeChangeCounter;
    };
    SourceState sourceState() const;
    // snapshotModeLeft: connected to a copy, and snapshot mode is off now.
    enum class SourceChange { none, sideFilesAppeared, replaced, snapshotModeLeft };
    SourceChange sourceChange();
    std::optional<SourceState> m_sourceState;
    // Set when the connection was dropped because the file was put back: the next connection reads another
    // history even where the main file's identity stayed.
    bool m_rewrittenInPlace = false;
    // The file at sourcePath when the connection was made; a different one means it was replaced.
    std::optional<platform::FileIdentity> m_sourceIdentity;
    // The file the last connection read, kept across dropped connections, and how often it changed.
    std::optional<platform::FileIdentity> m_lastSourceIdentity;
    uint64_t m_sourceGeneration = 0;
    uint64_t m_connections = 0;
    // Size and modification time of the database and its log when the snapshot was copied.
    struct SourceStamp {
        std::vector<std::pair<int64_t, int64_t>> files;
        bool operator==(const SourceStamp&) const = default;
    };
    SourceStamp sourceStamp() const;
    std::optional<SourceStamp> m_snapshotStamp;
    std::optional<std::string> m_snapshotDirectory;
    // Whether the connection was made in snapshot mode (not as the fallback of a direct open that failed).
    bool m_connectedInSnapshotMode = false;
    ChatDatabaseSchema m_schema;
};

} // namespace quorvel

#pragma once

#include "base/SerialQueue.h"
#include "messages/AttachmentFile.h"
#include "messages/ChatSummary.h"
#include "messages/HandleInfo.h"
#include "messages/Message.h"
#include "messages/ReadState.h"
#include "messages/ScreeningSupport.h"
#include "platform/Files.h"
#include "sqlite/SQLiteDatabase.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel {

class Config;

// The single reader of the Messages database: reaches the file directly or through a private copy (the
// snapshot), learns which optional columns this schema has, and runs every query on "relay.chatdb".
class ChatDatabase {
public:
    class DatabaseError : public std::runtime_error {
    public:
        enum class Kind { noAccess, missing, underlying };
        static constexpr const char* noAccessText =
            "Full Disk Access is required to read ~/Library/Messages/chat.db";
        static constexpr const char* missingText =
            "chat.db was not found \u2014 has Messages ever been used on this Mac?";

        static DatabaseError noAccess() { return DatabaseError(Kind::noAccess, noAccessText); }
        static DatabaseError missing() { return DatabaseError(Kind::missing, missingText); }
        static DatabaseError underlying(std::string text) {
            return DatabaseError(Kind::underlying, std::move(text));
        }
        Kind kind() const { return m_kind; }

    private:
        DatabaseError(Kind kind, std::string text) : std::runtime_error(std::move(text)), m_kind(kind) {}
        Kind m_kind;
    };

    using ReadMarks = std::map<std::string, int64_t>;

    static constexpr const char* snapshotDirectoryName = "snapshot";
    static constexpr const char* attributedTextFunction = "attributed_body_text";

    // Opens nothing yet; the first operation connects.
    ChatDatabase(std::string sourcePath, Config& config, std::string supportDirectory);
    ~ChatDatabase();
    ChatDatabase(const ChatDatabase&) = delete;
    ChatDatabase& operator=(const ChatDatabase&) = delete;

    const std::string& sourcePath() const { return m_sourcePath; }

    ScreeningSupport screeningSupport();
    // In snapshot mode: drops the connection and connects again from a fresh copy. Otherwise nothing.
    void refreshSnapshot();

    // Newest conversation first.
    std::vector<ChatSummary> chats(int64_t limit, int64_t offset, const std::optional<std::string>& search,
                                   const ReadMarks& readMarks);
    std::optional<ChatSummary> chat(const std::string& guid, const ReadMarks& readMarks);
    // Ascending id order: without `afterId` the newest page (below `beforeId`), with it the next page.
    std::vector<Message> messages(const std::optional<std::string>& chatGuid, int64_t limit,
                                  std::optional<int64_t> beforeId, std::optional<int64_t> afterId,
                                  const std::optional<std::string>& search);
    int64_t latestMessageId();
    std::vector<ReadState> readStates(int64_t afterId, int64_t limit);
    std::vector<HandleInfo> handles();

    // The stored file of an attachment, "~" standing for `homeDirectory` (else the user's home); absent
    // when there is no such attachment, it has no stored path, or no file is there.
    std::optional<AttachmentFile> attachmentFile(int64_t id);
    std::optional<AttachmentFile> attachmentFile(int64_t id, const std::string& homeDirectory);

    // "(CASE WHEN x > 100000000000 THEN x / 1000000000 ELSE x END + 978307200)": Messages dates, counted
    // from 2001 in seconds or nanoseconds, as Unix seconds.
    static std::string unixDate(const std::string& column);
    static constexpr int64_t appleEpochOffset = 978307200;

private:
    struct Schema {
        bool hasThreadOriginator = false;
        bool hasReplyTo = false;
        bool hasExpressive = false;
        bool hasAudioMessage = false;
        bool hasBalloonBundle = false;
        bool hasChatFiltered = false;
        bool hasChatBlackholed = false;
        bool hasMessageSpam = false;
        bool hasPayloadData = false;
    };

    // Runs `work` on the queue with an open connection, connecting (again) first when needed.
    template <class F> auto withConnection(F&& work) {
        return m_queue.sync([&] {
            SQLiteDatabase& db = connectedLocked();
            return work(db);
        });
    }
    SQLiteDatabase& connectedLocked();
    void connectLocked();
    void dropConnectionLocked();
    bool sourceReplacedLocked() const;
    std::string makeSnapshotLocked();
    void probeSchemaLocked(SQLiteDatabase& db);

    // A conversation and its last message, as the list is ordered.
    struct Ranked {
        int64_t chatId = 0;
        std::optional<int64_t> lastMessageId;
    };
    std::vector<Ranked> rankRecentLocked(SQLiteDatabase& db, size_t needed);
    std::vector<Ranked> rankMatchingLocked(SQLiteDatabase& db, const std::string& where,
                                           const std::vector<SQLiteDatabase::Value>& params);
    std::vector<ChatSummary> summariesLocked(SQLiteDatabase& db, const std::vector<Ranked>& ranked);
    void addParticipantsLocked(std::vector<ChatSummary>& chats, SQLiteDatabase& db);
    void applyReadMarksLocked(const ReadMarks& marks, std::vector<ChatSummary>& chats, SQLiteDatabase& db);
    void attachLocked(std::vector<Message>& messages, SQLiteDatabase& db);

    SerialQueue m_queue{"relay.chatdb"};
    std::string m_sourcePath;
    Config& m_config;
    std::string m_supportDirectory;
    std::unique_ptr<SQLiteDatabase> m_db;
    // The file at sourcePath when the connection was made; a different one means it was replaced.
    std::optional<platform::FileIdentity> m_sourceIdentity;
    std::optional<std::string> m_snapshotDirectory;
    Schema m_schema;
};

} // namespace quorvel

#pragma once

#include "sqlite/WritableSQLiteDatabase.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::sample {

using Date = std::chrono::sys_seconds;

// Messages dates count from 2001-01-01 UTC: in nanoseconds since macOS 10.13, in seconds before.
int64_t appleNanoseconds(Date date);
int64_t appleSeconds(Date date);

// Writes Messages databases as Messages does, for tests, benchmarks, the demo and the Messages simulator:
// the tables, columns, indexes and triggers the agent relies on, in WAL mode, each insert in one transaction.
class MessagesDatabaseWriter {
public:
    // `current` follows macOS 15; `legacy` lacks the columns that only newer systems have (threads, replies,
    // effects, audio messages, app balloons, spam, link payloads, conversation filtering and junk).
    enum class Schema { current, legacy };

    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    static constexpr int64_t groupStyle = 43;
    static constexpr int64_t oneToOneStyle = 45;

    struct Handle {
        std::string address{};
        std::string service = "iMessage";
        std::optional<std::string> uncanonicalizedId{};
    };

    struct Chat {
        std::string guid{};                          // generated when empty
        std::optional<std::string> chatIdentifier{}; // NULL when absent
        std::optional<std::string> displayName{};
        std::optional<std::string> serviceName = "iMessage";
        int64_t style = oneToOneStyle;
        std::optional<std::string> roomName{};
        bool isFiltered = false;
        bool isBlackholed = false;
        std::vector<int64_t> handles{}; // chat_handle_join rows
    };

    struct Message {
        std::string guid{}; // generated when empty
        std::optional<std::string> text{};
        // Archived as a typedstream into attributedBody (Messages keeps the text there, often only there).
        std::optional<std::string> attributedText{};
        // Written as is; wins over attributedText.
        std::optional<std::vector<uint8_t>> attributedBody{};
        std::optional<std::string> subject{};
        int64_t handleId = 0;
        std::optional<std::string> service = "iMessage";
        bool isFromMe = false;
        bool isRead = false;
        bool isDelivered = false;
        bool isSent = false;
        // As stored: Apple nanoseconds (or seconds), 0 for never.
        int64_t date = 0;
        int64_t dateRead = 0;
        int64_t dateDelivered = 0;
        int64_t itemType = 0;
        std::optional<std::string> associatedMessageGuid{};
        int64_t associatedMessageType = 0;
        // Newer systems only:
        std::optional<std::string> threadOriginatorGuid{};
        std::optional<std::string> replyToGuid{};
        std::optional<std::string> expressiveSendStyleId{};
        std::optional<std::string> balloonBundleId{};
        bool isAudioMessage = false;
        bool isSpam = false;
        std::optional<std::vector<uint8_t>> payloadData{};
        std::vector<int64_t> chats{}; // chat_message_join rows
    };

    struct Attachment {
        std::string guid{};                    // generated when empty
        std::optional<std::string> filename{}; // the stored path, often "~/Library/Messages/Attachments/…"
        std::optional<std::string> transferName{};
        std::optional<std::string> mimeType{};
        std::optional<std::string> uti{};
        int64_t totalBytes = 0;
        bool isSticker = false;
        bool isOutgoing = false;
        int64_t createdDate = 0; // Apple seconds
    };

    // Creates the tables when the file has none; otherwise appends to the database that is there.
    explicit MessagesDatabaseWriter(const std::string& path, Schema schema = Schema::current);
    ~MessagesDatabaseWriter();
    MessagesDatabaseWriter(const MessagesDatabaseWriter&) = delete;
    MessagesDatabaseWriter& operator=(const MessagesDatabaseWriter&) = delete;

    Schema schema() const { return m_schema; }

    int64_t addHandle(const Handle& handle);
    int64_t addChat(const Chat& chat);
    void addParticipant(int64_t chatId, int64_t handleId);
    int64_t addMessage(const Message& message);
    // The attachment row and its join to the message.
    int64_t addAttachment(int64_t messageId, const Attachment& attachment);

    void markRead(int64_t messageId, int64_t dateRead);
    void markDelivered(int64_t messageId, int64_t dateDelivered);

    // Runs `work` as one transaction: for bulk loads, where one commit per row would be slow.
    void batch(const std::function<void()>& work);
    void execute(const std::string& sql);

    static std::string makeGuid();

private:
    void transaction(const std::function<void()>& work);
    bool hasNewerColumns();

    std::unique_ptr<WritableSQLiteDatabase> m_db;
    Schema m_schema;
    int m_depth = 0;
};

} // namespace quorvel::sample

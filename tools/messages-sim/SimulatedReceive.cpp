#include "SimulatedReceive.h"

#include "SimulatedSend.h"
#include "media/MimeTypes.h"
#include "sample/Checked.h"
#include "sample/MessagesDatabaseWriter.h"
#include "sqlite/SQLiteDatabase.h"

#include <filesystem>

namespace quorvel::sim {

namespace {
using Writer = sample::MessagesDatabaseWriter;
using Value = SQLiteDatabase::Value;

// The two chat columns the new message needs: the row id to join it to, and the service to record
// on it.
struct ChatRow {
    int64_t id = 0;
    std::string service;
};
} // namespace

int64_t SimulatedReceive::perform(const std::string& home, const std::string& chatGuid,
                                  const std::string& text, std::chrono::sys_seconds now) {
    return perform(home, chatGuid, text, now, Options{}).front();
}

std::vector<int64_t> SimulatedReceive::perform(const std::string& home, const std::string& chatGuid,
                                               const std::string& text, std::chrono::sys_seconds now,
                                               const Options& options) {
    if (options.count < 1)
        throw Error("the count of messages must be at least 1");
    const std::string path = home + "/Library/Messages/chat.db";
    // The writer would create an empty database; a message can only arrive in one that is there.
    if (!std::filesystem::exists(path))
        throw Error("there is no Messages database at " + path);
    auto reader = sample::checked<Error>(SQLiteDatabase::open(path));
    auto chats = sample::checked<Error>(reader->query<ChatRow>(
        "SELECT ROWID AS id, service_name AS service FROM chat WHERE guid = ?1;", {Value::text(chatGuid)},
        [](const SQLiteDatabase::Row& row) -> std::optional<ChatRow> {
            auto id = row.integer("id");
            if (!id)
                return std::nullopt;
            return ChatRow{*id, row.string("service").value_or("iMessage")};
        }));
    if (chats.empty())
        throw Error("there is no conversation \"" + chatGuid + "\"");
    auto handles = sample::checked<Error>(reader->query<int64_t>(
        "SELECT handle_id AS id FROM chat_handle_join WHERE chat_id = ?1 ORDER BY handle_id LIMIT 1;",
        {Value::integer(chats.front().id)},
        [](const SQLiteDatabase::Row& row) { return row.integer("id"); }));
    if (handles.empty())
        throw Error("the conversation \"" + chatGuid + "\" has no one who could send to it");

    // A copy of the file for each message, as each would bring its own.
    std::vector<SimulatedSend::StagedFile> files;
    for (int i = 0; options.file && i < options.count; ++i) {
        try {
            files.push_back(SimulatedSend::stage(*options.file, home));
        } catch (const SimulatedSend::ScriptError& e) {
            throw Error(e.what());
        }
    }
    Writer writer(path);
    std::vector<int64_t> ids;
    writer.batch([&] {
        for (int i = 1; i <= options.count; ++i) {
            std::string numbered = options.count > 1 ? text + " " + std::to_string(i) : text;
            // Messages keeps the text of a message that carries only a file as the object replacement
            // character.
            if (options.file && numbered.empty())
                numbered = "\uFFFC";
            ids.push_back(writer.addMessage({.text = numbered,
                                             .attributedText = numbered,
                                             .handleId = handles.front(),
                                             .service = chats.front().service,
                                             .isFromMe = false,
                                             .isRead = false,
                                             .isDelivered = true,
                                             .date = sample::appleNanoseconds(options.date.value_or(now)),
                                             .threadOriginatorGuid = options.replyTo,
                                             .replyToGuid = options.replyTo,
                                             .chats = {chats.front().id}}));
            if (options.file) {
                const auto& staged = files[static_cast<size_t>(i - 1)];
                writer.addAttachment(
                    ids.back(),
                    {.guid = staged.guid,
                     .filename = staged.storedPath,
                     .transferName = staged.transferName,
                     .mimeType = MimeTypes::from(std::nullopt, staged.transferName, staged.fullPath),
                     .totalBytes = staged.bytes,
                     .createdDate = sample::appleSeconds(options.date.value_or(now))});
            }
        }
    });
    return ids;
}

} // namespace quorvel::sim

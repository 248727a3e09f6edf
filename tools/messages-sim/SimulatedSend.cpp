#include "SimulatedSend.h"

#include "base/Text.h"
#include "media/MimeTypes.h"
#include "platform/Files.h"
#include "sample/Checked.h"
#include "sample/MessagesDatabaseWriter.h"
#include "sqlite/SQLiteDatabase.h"

#include <filesystem>

namespace quorvel::sim {

namespace {

namespace fs = std::filesystem;
using Writer = sample::MessagesDatabaseWriter;
using Value = SQLiteDatabase::Value;

// Messages keeps the text of a message that carries a file as this one character.
constexpr const char* objectReplacement = "\uFFFC";
// AppleScript's number for an object it can't get; used here for an unknown chat guid and for an
// empty participant address.
constexpr int64_t cantGet = -1728;
// Reported both when the source is not a regular file and when copying it fails.
constexpr int64_t fileNotFound = -43;

// The query must name its result column "id", because the row function reads that name. Only the
// first row counts, and no rows give nullopt, which perform takes to mean that the row has yet to
// be found or added.
std::optional<int64_t> firstInteger(SQLiteDatabase& db, const std::string& sql,
                                    const std::vector<Value>& params) {
    auto rows = sample::checked(
        db.query<int64_t>(sql, params, [](const SQLiteDatabase::Row& row) { return row.integer("id"); }));
    if (rows.empty())
        return std::nullopt;
    return rows.front();
}

// Chooses the type by extension, ignoring ASCII case: "Photo.JPG" gives ".JPG", then "JPG", then
// "jpg", and so "public.jpeg". A name with no extension or an unlisted one gets "public.data", so
// the result is never empty.
std::optional<std::string> utiFor(const std::string& name) {
    static const std::pair<const char*, const char*> known[] = {
        {"jpg", "public.jpeg"},   {"jpeg", "public.jpeg"},       {"png", "public.png"},
        {"heic", "public.heic"},  {"gif", "com.compuserve.gif"}, {"mov", "com.apple.quicktime-movie"},
        {"mp4", "public.mpeg-4"}, {"pdf", "com.adobe.pdf"},      {"txt", "public.plain-text"},
    };
    std::string extension = fs::path(name).extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    extension = Text::asciiLowercased(extension);
    for (const auto& [ext, uti] : known)
        if (extension == ext)
            return std::string(uti);
    return "public.data";
}

} // namespace

SimulatedSend::StagedFile SimulatedSend::stage(const std::string& source, const std::string& home) {
    std::error_code error;
    if (!fs::is_regular_file(source, error))
        throw SimulatedSend::ScriptError(fileNotFound, "File " + source + " wasn\u2019t found.");
    StagedFile file;
    file.guid = Writer::makeGuid();
    file.transferName = fs::path(source).filename().string();
    std::string prefix = Text::asciiLowercased(file.guid.substr(0, 2));
    std::string relative =
        "Library/Messages/Attachments/" + prefix + "/00/" + file.guid + "/" + file.transferName;
    file.storedPath = "~/" + relative;
    file.fullPath = home + "/" + relative;
    fs::create_directories(fs::path(file.fullPath).parent_path(), error);
    if (!error)
        fs::copy_file(source, file.fullPath, fs::copy_options::overwrite_existing, error);
    if (error)
        throw SimulatedSend::ScriptError(fileNotFound,
                                         "File " + source + " could not be read: " + error.message() + ".");
    file.bytes = static_cast<int64_t>(fs::file_size(file.fullPath, error));
    return file;
}

void SimulatedSend::perform(const SimulatorScript& script, const std::string& home,
                            std::chrono::sys_seconds now) {
    const std::string directory = home + "/Library/Messages";
    // The writer below reports a folder that could not be made.
    (void)platform::createDirectories(directory, 0700);
    const std::string path = directory + "/chat.db";
    // The writer comes before the reader because it creates the database when there is none, and
    // the reader needs a file to open.
    Writer writer(path);
    auto opened = sample::checked(SQLiteDatabase::open(path));
    SQLiteDatabase& reader = *opened;

    // An empty id means that the batch below must add the row. For a chat target both ids are set
    // before the batch, so only messages and attachments are added.
    std::optional<int64_t> chatId;
    std::optional<int64_t> handleId;
    std::string service = "iMessage";
    if (script.toChat) {
        auto chats = sample::checked(reader.query<std::pair<int64_t, std::string>>(
            "SELECT ROWID AS id, service_name AS service FROM chat WHERE guid = ?1;",
            {Value::text(script.target)},
            [](const SQLiteDatabase::Row& row) -> std::optional<std::pair<int64_t, std::string>> {
                auto id = row.integer("id");
                if (!id)
                    return std::nullopt;
                return std::pair{*id, row.string("service").value_or("iMessage")};
            }));
        if (chats.empty())
            throw ScriptError(cantGet,
                              "Messages got an error: Can\u2019t get chat id \"" + script.target + "\".");
        chatId = chats.front().first;
        service = chats.front().second;
        // A conversation with one other person names that person on each message; a group names no one.
        auto handles = sample::checked(reader.query<int64_t>(
            "SELECT handle_id AS id FROM chat_handle_join WHERE chat_id = ?1;", {Value::integer(*chatId)},
            [](const SQLiteDatabase::Row& row) { return row.integer("id"); }));
        // A chat joined to handle 7 alone gives 7; one joined to 7 and 9 gives 0. Zero is still a
        // set value, so the batch doesn't try to add a handle for it.
        handleId = handles.size() == 1 ? handles.front() : 0;
    } else {
        // Only the first service counts: with iMessage and SMS listed, the handle lookup and any
        // new rows use iMessage.
        service = script.services.empty() ? "iMessage" : script.services.front();
        if (script.target.empty())
            throw ScriptError(cantGet,
                              "Messages got an error: Can\u2019t get participant \"\" of account \"" +
                                  service + "\".");
        handleId = firstInteger(reader, "SELECT ROWID AS id FROM handle WHERE id = ?1 AND service = ?2;",
                                {Value::text(script.target), Value::text(service)});
        // When the handle is known, a chat already joined to it is preferred, and the lowest row
        // id wins if several match.
        if (handleId)
            chatId = firstInteger(
                reader,
                "SELECT c.ROWID AS id FROM chat c JOIN chat_handle_join j ON j.chat_id = c.ROWID "
                "WHERE j.handle_id = ?1 AND c.style = 45 ORDER BY c.ROWID LIMIT 1;",
                {Value::integer(*handleId)});
        // Otherwise look for the guid that a new chat would be given, such as
        // "iMessage;-;ADDRESS". Reusing that chat avoids adding a second one with the same guid.
        if (!chatId)
            chatId = firstInteger(reader, "SELECT ROWID AS id FROM chat WHERE guid = ?1;",
                                  {Value::text(service + ";-;" + script.target)});
    }

    // Runs parallel to script.sends, with an empty entry for each text, so that one index serves
    // both in the batch. The files are staged here because a failure must throw before any row is
    // added.
    std::vector<std::optional<StagedFile>> files;
    for (const auto& send : script.sends)
        files.push_back(send.isFile ? std::optional(stage(send.value, home)) : std::nullopt);

    // Taken once, so all messages of one script carry the same date.
    const int64_t date = sample::appleNanoseconds(now);
    // The order inside the batch follows the references: the handle is needed by the chat, both
    // are needed by each message, and an attachment needs the row id of its message.
    writer.batch([&] {
        if (!handleId) {
            handleId = writer.addHandle({.address = script.target, .service = service});
            // A conversation that was there under the address's guid now has its participant.
            if (chatId)
                writer.addParticipant(*chatId, *handleId);
        }
        if (!chatId)
            chatId = writer.addChat({.guid = service + ";-;" + script.target,
                                     .chatIdentifier = script.target,
                                     .serviceName = service,
                                     .style = Writer::oneToOneStyle,
                                     .handles = {*handleId}});
        for (size_t i = 0; i < script.sends.size(); ++i) {
            std::string text = files[i] ? objectReplacement : script.sends[i].value;
            int64_t message = writer.addMessage({.text = text,
                                                 .attributedText = text,
                                                 .handleId = *handleId,
                                                 .service = service,
                                                 .isFromMe = true,
                                                 .isDelivered = true,
                                                 .isSent = true,
                                                 .date = date,
                                                 .chats = {*chatId}});
            // The attachment is joined to the message just added, whose text is the placeholder
            // character and not the file's name.
            if (const auto& file = files[i])
                writer.addAttachment(
                    message, {.guid = file->guid,
                              .filename = file->storedPath,
                              .transferName = file->transferName,
                              .mimeType = MimeTypes::from(std::nullopt, file->transferName, file->fullPath),
                              .uti = utiFor(file->transferName),
                              .totalBytes = file->bytes,
                              .isOutgoing = true,
                              .createdDate = sample::appleSeconds(now)});
        }
    });
}

} // namespace quorvel::sim

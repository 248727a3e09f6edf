// ChatDatabase's way from an attachment row to its file on disk.
#include "base/Paths.h"
#include "media/MimeTypes.h"
#include "messages/ChatDatabase.h"
#include "platform/SystemInfo.h"

#include <filesystem>

namespace quorvel {

namespace {

// One attachment row as read, before its file is looked for: path is still the stored form, while
// name already has its fallback applied.
struct StoredAttachment {
    std::string path;
    std::optional<std::string> mimeType;
    std::optional<std::string> uti;
    std::string name;
};

} // namespace

Result<std::optional<AttachmentFile>> ChatDatabase::attachmentFile(int64_t id) {
    return attachmentFile(id, homeDirectory());
}

Result<std::optional<AttachmentFile>> ChatDatabase::attachmentFile(int64_t id,
                                                                   const std::string& homeDirectory) {
    return withConnection([&](SQLiteDatabase& db) -> std::optional<AttachmentFile> {
        auto rows = chatdb::must(db.query<StoredAttachment>(
            "SELECT filename, mime_type, transfer_name, uti FROM attachment WHERE ROWID = ?1;",
            {SQLiteDatabase::Value::integer(id)},
            [](const SQLiteDatabase::Row& row) -> std::optional<StoredAttachment> {
                auto path = row.string("filename");
                // Without a stored path the row gives no StoredAttachment, so the caller gets the
                // same absent answer as for an unknown id.
                if (!path)
                    return std::nullopt;
                // Without a transfer name the last part of the path serves: "~/a/b.jpg" gives
                // "b.jpg". A path with no slash is kept whole, because npos + 1 wraps to 0.
                std::string name =
                    row.string("transfer_name").value_or(path->substr(path->find_last_of('/') + 1));
                return StoredAttachment{*path, row.string("mime_type"), row.string("uti"), std::move(name)};
            }));
        if (rows.empty())
            return std::nullopt;
        StoredAttachment& stored = rows.front();
        std::string url = Paths::expandTilde(stored.path, homeDirectory);
        std::error_code error;
        // With an error code, exists answers false instead of throwing, so a path that cannot be
        // looked up counts as absent; an exception would reach withConnection and become a storage
        // failure.
        if (!std::filesystem::exists(url, error))
            return std::nullopt;
        // The expanded path, so that sniffing reads the file under the home being served.
        auto mimeType = stored.mimeType ? stored.mimeType : MimeTypes::from(stored.uti, stored.name, url);
        return AttachmentFile{std::move(url), std::move(mimeType), std::move(stored.name)};
    });
}

} // namespace quorvel

// The group photos of ChatDatabase: conversation properties that name an attachment, and its file.
#include "archive/PropertyList.h"
#include "base/Paths.h"
#include "messages/ChatDatabase.h"

#include <filesystem>
#include <unordered_map>

namespace quorvel {

namespace {

constexpr const char* groupPhotoKey = "groupPhotoGuid";

// A missing file, a directory and a path that cannot be examined all give false; taking the error
// code keeps the check from throwing.
bool fileExists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

} // namespace

Result<std::vector<ChatDatabase::GroupPhoto>> ChatDatabase::groupPhotos() {
    return groupPhotos(homeDirectory());
}

// Joins conversations to attachments in memory, because the photo's guid sits inside a property
// list that the SQL here does not look into. The result follows the order of the conversation
// rows.
Result<std::vector<ChatDatabase::GroupPhoto>> ChatDatabase::groupPhotos(const std::string& homeDirectory) {
    using Row = SQLiteDatabase::Row;
    using Value = SQLiteDatabase::Value;
    return withConnection([&](SQLiteDatabase& db) {
        struct Pair {
            std::string chatGuid;
            std::string photoGuid;
        };
        auto pairs =
            chatdb::must(db.query<Pair>("SELECT guid, properties FROM chat WHERE properties IS NOT NULL;", {},
                                        [](const Row& row) -> std::optional<Pair> {
                                            auto guid = row.string("guid");
                                            auto properties = row.data("properties");
                                            if (!guid || !properties)
                                                return std::nullopt;
                                            auto photo =
                                                PropertyList::topLevelString(*properties, groupPhotoKey);
                                            // An empty guid counts as no photo, so it never
                                            // reaches the attachment query.
                                            if (!photo || photo->empty())
                                                return std::nullopt;
                                            return Pair{*guid, *photo};
                                        }));
        std::vector<GroupPhoto> photos;
        // Without a photo guid there is nothing to look up, and the second statement is skipped.
        if (pairs.empty())
            return photos;

        std::string placeholders;
        std::vector<Value> params;
        // Placeholders are numbered from 1 in step with the parameters: two pairs give "?1, ?2". A
        // guid shared by two conversations is simply bound twice.
        for (const auto& pair : pairs) {
            if (!params.empty())
                placeholders += ", ";
            params.push_back(Value::text(pair.photoGuid));
            placeholders += "?" + std::to_string(params.size());
        }
        auto rows = chatdb::must(db.query<std::pair<std::string, std::string>>(
            "SELECT guid, filename FROM attachment WHERE guid IN (" + placeholders + ");", params,
            [](const Row& row) -> std::optional<std::pair<std::string, std::string>> {
                auto guid = row.string("guid");
                auto filename = row.string("filename");
                if (!guid || !filename)
                    return std::nullopt;
                return std::make_pair(*guid, *filename);
            }));
        // The attachment rows come in no set order, so they are keyed by guid to be matched with
        // the pairs.
        std::unordered_map<std::string, std::string> pathByGuid;
        for (auto& [guid, path] : rows)
            pathByGuid.emplace(std::move(guid), std::move(path)); // the first row's path stays

        for (const auto& pair : pairs) {
            auto it = pathByGuid.find(pair.photoGuid);
            // A conversation is left out when its photo has no attachment row with a filename, and
            // likewise below when the file is not on disk.
            if (it == pathByGuid.end())
                continue;
            // The stored path may start with a tilde, which the file system calls do not expand.
            // The map keeps its own copy, as another conversation may name the same photo.
            std::string path = Paths::expandTilde(it->second, homeDirectory);
            if (fileExists(path))
                photos.push_back({pair.chatGuid, std::move(path)});
        }
        return photos;
    });
}

} // namespace quorvel

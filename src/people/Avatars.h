#pragma once

#include "base/JSONCoding.h"
#include "base/SerialQueue.h"
#include "media/ImageTranscoder.h"
#include "messages/ChatDatabase.h"
#include "people/HandleKey.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel {

// Which handles and group conversations have a picture, each with a tag that changes with the picture.
struct AvatarIndex {
    // Handle as Messages spells it, to its tag.
    std::map<std::string, std::string> handles{};
    // Chat guid to the tag of its group photo.
    std::map<std::string, std::string> chats{};

    Json toJSON() const;
    bool operator==(const AvatarIndex&) const = default;
};

// The pictures of people and groups: posters shared through Messages, address-book photos and group
// photos. The index is rebuilt at most every five minutes on "relay.avatars"; pictures are made on demand
// on the caller's thread and never kept.
class Avatars {
public:
    static constexpr std::chrono::seconds maximumAge{300};
    static constexpr int64_t pictureSize = 256;

    // Where a picture comes from.
    struct Origin {
        enum class Kind { file, addressBook };
        Kind kind = Kind::file;
        // The file (poster or group photo), or the address-book database.
        std::string path;
        int64_t recordId = 0;

        static Origin file(std::string location) { return {Kind::file, std::move(location), 0}; }
        static Origin addressBook(std::string database, int64_t recordId) {
            return {Kind::addressBook, std::move(database), recordId};
        }
        bool operator==(const Origin&) const = default;
    };

    struct BookEntry {
        std::string database;
        int64_t recordId = 0;
        // "<full image bytes>/<thumbnail bytes>": the tag changes when the record's photo does.
        std::string tagSalt;
        bool operator==(const BookEntry&) const = default;
    };

    struct Built {
        std::chrono::system_clock::time_point at;
        AvatarIndex index;
        // "handle:" + handle or "chat:" + guid, to its origin.
        std::map<std::string, Origin> origins;
    };

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `homeDirectory` is the home whose address books and shared-name cache are read; `transcoder` makes
    // the pictures; `keys` matches the handles with the posters and the address book.
    Avatars(
        std::string homeDirectory, ImageTranscoder& transcoder,
        Clock clock = [] { return std::chrono::system_clock::now(); }, HandleKey keys = HandleKey());
    Avatars(const Avatars&) = delete;
    Avatars& operator=(const Avatars&) = delete;

    // The index, built first when there is none or it is five minutes old.
    AvatarIndex index(const std::vector<std::string>& handles,
                      const std::vector<ChatDatabase::GroupPhoto>& groupPhotos);
    // The 256 × 256 picture of a key of the last build; never builds.
    // Fails when the picture is over the decoders' limits or its decoder failed.
    Result<std::optional<ImageTranscoder::EncodedImage>> image(const std::string& key);

    // Both by every key of `keys` that the poster's handle or the photo's address has.
    static std::map<std::string, std::string> sharedPosters(const std::string& nickNameDirectory,
                                                            const HandleKey& keys = HandleKey());
    static std::optional<std::string> posterPath(std::span<const uint8_t> archive,
                                                 const std::string& directory);
    static std::map<std::string, BookEntry> addressBookPhotos(const std::vector<std::string>& databases,
                                                              const HandleKey& keys = HandleKey());
    static std::optional<std::string> addressBookImage(const std::string& database, int64_t recordId);
    static std::optional<std::string> decodeImageColumn(std::span<const uint8_t> data,
                                                        const std::string& database);
    static std::string tag(const Origin& origin, const std::optional<std::string>& salt);

private:
    const Built& buildOnQueue(const std::vector<std::string>& handles,
                              const std::vector<ChatDatabase::GroupPhoto>& groupPhotos);

    SerialQueue m_queue{"relay.avatars"};
    std::string m_homeDirectory;
    ImageTranscoder& m_transcoder;
    Clock m_clock;
    HandleKey m_keys;
    std::optional<Built> m_cached;
};

} // namespace quorvel

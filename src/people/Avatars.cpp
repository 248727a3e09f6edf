#include "people/Avatars.h"

#include "archive/PropertyList.h"
#include "base/Encoding.h"
#include "base/Text.h"
#include "base/UTF8.h"
#include "people/MacContacts.h"
#include "platform/Files.h"

#include <filesystem>
#include <memory>

namespace quorvel {

Json AvatarIndex::toJSON() const {
    Json json = Json::object();
    json["handles"] = Json::object();
    for (const auto& [handle, tag] : handles)
        json["handles"][handle] = tag;
    json["chats"] = Json::object();
    for (const auto& [guid, tag] : chats)
        json["chats"][guid] = tag;
    // The sum of both maps: 3 handles and 2 chats give 5.
    json["count"] = static_cast<int64_t>(handles.size() + chats.size());
    return json;
}

namespace {

namespace fs = std::filesystem;
using Row = SQLiteDatabase::Row;

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool isRegularFile(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Whether `path` lies inside `directory` once both are resolved: a poster path comes from other people's
// cards, and must not lead the agent to read a file elsewhere.
bool confinedTo(const std::string& path, const std::string& directory) {
    // This first test works on the text alone. For the directory "/a/b", "/a/b/x" gives "x" and
    // goes on, "/a/c" gives "../c" and is refused, and the directory itself gives "." and is
    // refused too.
    fs::path relative = fs::path(path).lexically_relative(directory);
    if (relative.empty())
        return false;
    for (const auto& part : relative)
        if (part == ".." || part == ".")
            return false;
    // The text test cannot see a symbolic link inside the directory that points out of it, so both
    // paths are resolved and compared again. canonical fails on a path that does not exist, which
    // makes a missing file count as outside.
    std::error_code error;
    fs::path realDirectory = fs::canonical(directory, error);
    if (error)
        return false;
    fs::path realPath = fs::canonical(path, error);
    if (error)
        return false;
    auto inside = realPath.lexically_relative(realDirectory);
    return !inside.empty() && *inside.begin() != ".." && *inside.begin() != ".";
}

std::string fileStamp(const std::string& path) {
    std::error_code error;
    uint64_t size = fs::file_size(path, error);
    if (error)
        size = 0;
    double seconds = 0.0;
    auto written = fs::last_write_time(path, error);
    if (!error) {
        auto system = std::chrono::file_clock::to_sys(written);
        seconds = std::chrono::duration<double>(system.time_since_epoch()).count();
    }
    return std::to_string(size) + "/" + Text::roundTripDecimal(seconds);
}

} // namespace

Avatars::Avatars(std::string homeDirectory, ImageTranscoder& transcoder, Clock clock, HandleKey keys)
    : m_homeDirectory(std::move(homeDirectory)), m_transcoder(transcoder), m_clock(std::move(clock)),
      m_keys(std::move(keys)) {}

AvatarIndex Avatars::index(const std::vector<std::string>& handles,
                           const std::vector<ChatDatabase::GroupPhoto>& groupPhotos) {
    // The lambda copies the index while still on the queue, so the reference into m_cached never
    // leaves it.
    return m_queue.sync([&] { return buildOnQueue(handles, groupPhotos).index; });
}

const Avatars::Built& Avatars::buildOnQueue(const std::vector<std::string>& handles,
                                            const std::vector<ChatDatabase::GroupPhoto>& groupPhotos) {
    auto now = m_clock();
    if (m_cached && now - m_cached->at < maximumAge)
        return *m_cached;
    auto posters = sharedPosters(MacContacts::defaultNickNameDirectory(m_homeDirectory), m_keys);
    auto photos = addressBookPhotos(MacContacts::addressBookSources(m_homeDirectory), m_keys);
    // The entry of the handle's best key that has one.
    auto lookUp = [](const auto& map, const std::vector<std::string>& keys) {
        for (const auto& key : keys)
            if (auto found = map.find(key); found != map.end())
                return found;
        return map.end();
    };
    Built built{.at = now, .index = {}, .origins = {}};
    for (const auto& handle : handles) {
        auto keys = m_keys.lookupKeys(handle);
        if (keys.empty())
            continue;
        auto poster = lookUp(posters, keys);
        auto photo = lookUp(photos, keys);
        std::optional<Origin> origin;
        if (poster != posters.end())
            origin = Origin::file(poster->second);
        else if (photo != photos.end())
            origin = Origin::addressBook(photo->second.database, photo->second.recordId);
        else
            continue;
        std::optional<std::string> salt;
        if (photo != photos.end())
            salt = photo->second.tagSalt;
        built.index.handles.insert_or_assign(handle, tag(*origin, salt));
        built.origins.insert_or_assign("handle:" + handle, std::move(*origin));
    }
    for (const auto& photo : groupPhotos) {
        Origin origin = Origin::file(photo.path);
        built.index.chats.insert_or_assign(photo.chatGuid, tag(origin, std::nullopt));
        built.origins.insert_or_assign("chat:" + photo.chatGuid, std::move(origin));
    }
    m_cached = std::move(built);
    return *m_cached;
}

namespace {

// A picture that cannot be made (no decoder, one that failed, one too large) is no picture: the endpoint
// answers 404 for it, as for any other. The decoders log their failures themselves.
std::optional<ImageTranscoder::EncodedImage>
madeOrNone(Result<std::optional<ImageTranscoder::EncodedImage>> made) {
    if (!made)
        return std::nullopt;
    return std::move(*made);
}

} // namespace

Result<std::optional<ImageTranscoder::EncodedImage>> Avatars::image(const std::string& key) {
    using Answer = std::optional<ImageTranscoder::EncodedImage>;
    auto origin = m_queue.sync([&]() -> std::optional<Origin> {
        if (!m_cached)
            return std::nullopt;
        auto it = m_cached->origins.find(key);
        if (it == m_cached->origins.end())
            return std::nullopt;
        return it->second;
    });
    if (!origin)
        return Answer();
    if (origin->kind == Origin::Kind::file) {
        if (!isRegularFile(origin->path))
            return Answer();
        return madeOrNone(m_transcoder.avatar(ImageTranscoder::ImageSource::file(origin->path), pictureSize));
    }
    auto bytes = addressBookImage(origin->path, origin->recordId);
    if (!bytes || bytes->empty())
        return Answer();
    return madeOrNone(
        m_transcoder.avatar(ImageTranscoder::ImageSource::data(std::move(*bytes)), pictureSize));
}

std::map<std::string, std::string> Avatars::sharedPosters(const std::string& nickNameDirectory,
                                                          const HandleKey& keys) {
    std::map<std::string, std::string> posters;
    for (const auto& row : MacContacts::cacheRows(nickNameDirectory)) {
        auto rowKeys = keys.keys(row.key);
        if (rowKeys.empty())
            continue;
        auto path = posterPath(row.value, nickNameDirectory);
        if (!path)
            continue;
        for (auto& key : rowKeys)
            posters.insert_or_assign(std::move(key), *path);
    }
    return posters;
}

// Does not interpret the archive's structure: it collects each text the walk reports and takes the
// first that looks like a poster file of the directory. If the walk fails, the texts gathered so
// far are dropped.
std::optional<std::string> Avatars::posterPath(std::span<const uint8_t> archive,
                                               const std::string& directory) {
    std::vector<std::string> texts;
    PropertyList::Visitor visitor;
    visitor.text = [&](std::string_view text) { texts.emplace_back(text); };
    if (!PropertyList::walk(archive, visitor))
        return std::nullopt;
    // The slash keeps a sibling folder out: with "/n" as directory, "/n/abc-ad" matches and
    // "/n2/abc-ad" does not.
    const std::string prefix = directory + "/";
    for (const auto& text : texts)
        if (text.starts_with(prefix) && text.ends_with("-ad") && confinedTo(text, directory) &&
            isRegularFile(text))
            return text;
    return std::nullopt;
}

std::map<std::string, Avatars::BookEntry>
Avatars::addressBookPhotos(const std::vector<std::string>& databases, const HandleKey& keys) {
    std::map<std::string, BookEntry> entries;
    for (const auto& database : databases) {
        auto db = SQLiteDatabase::openIfPresent(database);
        if (!db)
            continue;
        // A source without the tables gives no photos.
        (void)db->each("SELECT r.Z_PK AS pk,\n"
                       "       COALESCE(LENGTH(r.ZIMAGEDATA), 0) AS full_bytes,\n"
                       "       COALESCE(LENGTH(r.ZTHUMBNAILIMAGEDATA), 0) AS thumb_bytes,\n"
                       "       p.ZFULLNUMBER AS phone,\n"
                       "       e.ZADDRESS AS email\n"
                       "FROM ZABCDRECORD r\n"
                       "LEFT JOIN ZABCDPHONENUMBER p ON p.ZOWNER = r.Z_PK\n"
                       "LEFT JOIN ZABCDEMAILADDRESS e ON e.ZOWNER = r.Z_PK\n"
                       "WHERE r.ZTHUMBNAILIMAGEDATA IS NOT NULL OR r.ZIMAGEDATA IS NOT NULL;",
                       {}, [&](const Row& row) {
                           auto pk = row.integer("pk");
                           if (!pk)
                               return true;
                           std::string salt = std::to_string(row.integer("full_bytes").value_or(0)) + "/" +
                                              std::to_string(row.integer("thumb_bytes").value_or(0));
                           for (const char* column : {"phone", "email"})
                               if (auto address = row.string(column))
                                   for (auto& key : keys.keys(*address))
                                       entries.try_emplace(std::move(key), BookEntry{database, *pk, salt});
                           return true;
                       });
    }
    return entries;
}

std::optional<std::string> Avatars::addressBookImage(const std::string& database, int64_t recordId) {
    auto db = SQLiteDatabase::openIfPresent(database);
    if (!db)
        return std::nullopt;
    std::optional<std::vector<uint8_t>> value;
    auto read =
        db->each("SELECT ZIMAGEDATA AS full_image, ZTHUMBNAILIMAGEDATA AS thumb\nFROM ZABCDRECORD WHERE Z_PK "
                 "= ?1;",
                 {SQLiteDatabase::Value::integer(recordId)}, [&](const Row& row) {
                     // The full image is preferred, and the thumbnail is read only when that
                     // column gives no value. One row is enough because the query names a single
                     // record.
                     value = row.data("full_image");
                     if (!value)
                         value = row.data("thumb");
                     return false;
                 });
    if (!read)
        return std::nullopt;
    if (!value)
        return std::nullopt;
    // The database path goes along because an image stored outside the database is located
    // relative to it.
    return decodeImageColumn(*value, database);
}

// The first byte decides the form: 0x01 means the image follows in the column, 0x02 means the name
// of an external file follows, and any other value means the column is the image itself.
std::optional<std::string> Avatars::decodeImageColumn(std::span<const uint8_t> data,
                                                      const std::string& database) {
    if (data.empty())
        return std::nullopt;
    auto rest = data.subspan(1);
    switch (data.front()) {
    case 0x01:
        if (rest.empty())
            return std::nullopt;
        return std::string(reinterpret_cast<const char*>(rest.data()), rest.size());
    case 0x02: {
        std::string name;
        // The name ends at the first zero byte or at the end of the data. An invalid sequence
        // becomes U+FFFD.
        for (size_t i = 0; i < rest.size() && rest[i] != 0;) {
            auto point = UTF8::decodeAt(rest, i);
            if (point.valid)
                name.append(reinterpret_cast<const char*>(rest.data() + i), point.size);
            else
                name += "\xEF\xBF\xBD";
            i += point.size;
        }
        // The name must stay a file of the external-data directory.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            return std::nullopt;
        fs::path file(database);
        std::string base = file.filename().string();
        // The 7 is the length of ".abcddb". "/S/Book.abcddb" with the name "N" leads to
        // "/S/.Book_SUPPORT/_EXTERNAL_DATA/N"; another file name is used without the "_SUPPORT"
        // ending.
        if (base.ends_with(".abcddb"))
            base = base.substr(0, base.size() - 7) + "_SUPPORT";
        std::string path = file.parent_path().string() + "/." + base + "/_EXTERNAL_DATA/" + name;
        if (!isRegularFile(path))
            return std::nullopt;
        auto bytes = platform::readFile(path);
        if (!bytes)
            return std::nullopt;
        return std::move(*bytes);
    }
    default:
        // Here the first byte belongs to the image, so the whole column is returned and not only
        // the rest.
        return std::string(reinterpret_cast<const char*>(data.data()), data.size());
    }
}

// Hashes the location together with what is known of the content. For an address-book origin, path
// and record id stay the same when the photo is replaced, so only the salt can change its tag.
std::string Avatars::tag(const Origin& origin, const std::optional<std::string>& salt) {
    std::string fed;
    if (origin.kind == Origin::Kind::file)
        fed = origin.path + fileStamp(origin.path);
    else
        fed = origin.path + "#" + std::to_string(origin.recordId);
    if (salt)
        fed += *salt;
    auto digest = Encoding::sha256({reinterpret_cast<const uint8_t*>(fed.data()), fed.size()});
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // The first 8 digest bytes give 16 hex digits, high half first: 0xA3 becomes "a3".
    for (size_t i = 0; i < 8; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

} // namespace quorvel

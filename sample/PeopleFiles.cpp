/*
 * Writes sample files about people: an address-book database, a nickname key-value database and a
 * property list of pinned conversations. Both database writers open their file through
 * openForWriting and create the tables in the constructor, so rows can be added at once over the
 * one connection each object holds. Some values are prepared first by static helpers: inlineImage
 * or externalImage for the image columns of a Record, card for the value given to put. The PinFile
 * functions keep no state: write takes its location from pathIn and its content from bytes.
 */
#include "sample/PeopleFiles.h"

#include "sample/Checked.h"
#include "sample/KeyedArchiveBuilder.h"

#include <filesystem>
#include <fstream>
#include <plist/plist.h>
#include <span>
#include <stdexcept>

namespace quorvel::sample {

namespace {

namespace fs = std::filesystem;

// The tables of the address book that the agent reads, with neighbouring columns of a recent system.
constexpr const char* addressBookSchema = R"sql(
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCONTAINER1 INTEGER, ZFIRSTNAME VARCHAR,
  ZLASTNAME VARCHAR, ZMIDDLENAME VARCHAR, ZNICKNAME VARCHAR, ZORGANIZATION VARCHAR, ZDEPARTMENT VARCHAR, ZJOBTITLE VARCHAR,
  ZUNIQUEID VARCHAR, ZIMAGEDATA BLOB, ZTHUMBNAILIMAGEDATA BLOB, ZCREATIONDATE TIMESTAMP, ZMODIFICATIONDATE TIMESTAMP);
CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZOWNER INTEGER, Z22_OWNER INTEGER,
  ZORDERINGINDEX INTEGER, ZFULLNUMBER VARCHAR, ZLABEL VARCHAR, ZLASTFOURDIGITS VARCHAR, ZUNIQUEID VARCHAR);
CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZOWNER INTEGER, Z22_OWNER INTEGER,
  ZORDERINGINDEX INTEGER, ZADDRESS VARCHAR, ZADDRESSNORMALIZED VARCHAR, ZLABEL VARCHAR, ZUNIQUEID VARCHAR);
CREATE INDEX ZABCDPHONENUMBER_ZOWNER_INDEX ON ZABCDPHONENUMBER (ZOWNER);
CREATE INDEX ZABCDEMAILADDRESS_ZOWNER_INDEX ON ZABCDEMAILADDRESS (ZOWNER);
)sql";

// The UNIQUE key is what put relies on to replace a row. There is no IF NOT EXISTS, so the
// statement needs a database without this table.
constexpr const char* nickNameSchema =
    "CREATE TABLE kvtable (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT UNIQUE "
    "NOT NULL, value BLOB NOT NULL, value_type INTEGER, date INTEGER);";

// Makes the parent directories first, because SQLite creates a missing database file but not a
// missing directory.
std::unique_ptr<WritableSQLiteDatabase> openForWriting(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    auto db = checked(WritableSQLiteDatabase::open(path, 0));
    // Sample files are rebuilt when lost: no need to wait for the disk.
    checked(db->execute("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;"));
    return db;
}

// Gives a view of the string, not a copy, so the string must outlive the use of the span. An
// absent value stays absent, while an empty string becomes a span of length zero.
std::optional<std::span<const uint8_t>> bytesOf(const std::optional<std::string>& value) {
    if (!value)
        return std::nullopt;
    return std::span(reinterpret_cast<const uint8_t*>(value->data()), value->size());
}

// Copies what libplist allocated into a vector and then frees the library's buffer. The root is
// only read: the caller still has to free it.
std::vector<uint8_t> toBytes(plist_t root, bool xml) {
    char* out = nullptr;
    uint32_t length = 0;
    if (xml)
        plist_to_xml(root, &out, &length);
    else
        plist_to_bin(root, &out, &length);
    std::vector<uint8_t> bytes(out, out + length);
    free(out);
    return bytes;
}

} // namespace

// The tables are created without IF NOT EXISTS, so the path must not name a database that already
// has them.
AddressBookWriter::AddressBookWriter(const std::string& path) : m_path(path), m_db(openForWriting(path)) {
    checked(m_db->execute(addressBookSchema));
}

AddressBookWriter::~AddressBookWriter() = default;

// Only joins text; the directories come into being when the result is passed to the constructor.
std::string AddressBookWriter::sourcePath(const std::string& homeDirectory, const std::string& folder) {
    return homeDirectory + "/Library/Application Support/AddressBook/Sources/" + folder +
           "/AddressBook-v22.abcddb";
}

void AddressBookWriter::execute(const std::string& sql) {
    checked(m_db->execute(sql));
}

// Adapts `work` to the callback that transaction expects. The lambda returns success whenever
// `work` returns, so `work` can signal failure only by throwing.
void AddressBookWriter::batch(const std::function<void()>& work) {
    checked(m_db->transaction([&]() -> Result<void> {
        work();
        return {};
    }));
}

// Inserts the record before its phones and emails, since their rows need its key. No transaction
// is opened here, so by default SQLite commits each insert separately; wrap calls in batch to
// commit them together.
int64_t AddressBookWriter::add(const Record& record) {
    checked(
        checked(m_db->prepare("INSERT INTO ZABCDRECORD (Z_ENT, Z_OPT, ZFIRSTNAME, ZLASTNAME, ZNICKNAME, "
                              "ZORGANIZATION, ZIMAGEDATA, ZTHUMBNAILIMAGEDATA) VALUES (22, 1, ?1, ?2, ?3, "
                              "?4, ?5, ?6);"))
            .bind(1, record.first)
            .bind(2, record.last)
            .bind(3, record.nickname)
            .bind(4, record.organization)
            .bindBlob(5, bytesOf(record.image))
            .bindBlob(6, bytesOf(record.thumbnail))
            .run());
    // Z_PK is an INTEGER PRIMARY KEY and so doubles as SQLite's row id. It must be read before
    // addAll runs, whose inserts change the last id.
    int64_t pk = m_db->lastInsertId();
    auto addAll = [&](const char* table, const char* column, const std::vector<std::string>& values,
                      int entity) {
        // Table and column names cannot be bound as parameters, so the literals passed below are
        // joined into the SQL, while the values are bound. One statement is reused for the whole
        // list; an empty list inserts nothing.
        auto row = checked(m_db->prepare(std::string("INSERT INTO ") + table +
                                         " (Z_ENT, Z_OPT, ZOWNER, ZORDERINGINDEX, " + column +
                                         ") VALUES (?1, 1, ?2, ?3, ?4);"));
        // Counts from 0 in list order for each table, so two phones get ZORDERINGINDEX 0 and 1,
        // and the first email gets 0 again.
        int64_t order = 0;
        for (const auto& value : values)
            checked(row.bind(1, int64_t{entity}).bind(2, pk).bind(3, order++).bind(4, value).run());
    };
    addAll("ZABCDPHONENUMBER", "ZFULLNUMBER", record.phones, 20);
    addAll("ZABCDEMAILADDRESS", "ZADDRESS", record.emails, 21);
    return pk;
}

// Builds on lengths rather than terminators, so zeros within the image survive. The bytes FF D8
// become 01 FF D8.
std::string AddressBookWriter::inlineImage(std::string_view bytes) {
    return std::string(1, '\x01') + std::string(bytes);
}

// The closing zero is part of the value, so "ab" gives the four bytes 02 61 62 00. Use the same
// name with writeExternal, or the column points to no file.
std::string AddressBookWriter::externalImage(std::string_view name) {
    return std::string(1, '\x02') + std::string(name) + std::string(1, '\0');
}

// Derives the directory from the database's own path: AddressBook-v22.abcddb leads to
// .AddressBook-v22_SUPPORT/_EXTERNAL_DATA beside it. No row is changed; a record refers to the
// file only once externalImage(name) is stored in it.
std::string AddressBookWriter::writeExternal(const std::string& name, std::string_view bytes) const {
    fs::path database(m_path);
    std::string base = database.filename().string();
    // Cuts off seven characters without looking at them, so the database name has to end in
    // ".abcddb".
    base = base.substr(0, base.size() - std::string(".abcddb").size()) + "_SUPPORT";
    std::string directory = database.parent_path().string() + "/." + base + "/_EXTERNAL_DATA";
    fs::create_directories(directory);
    std::string path = directory + "/" + name;
    // The temporary stream closes at the end of this statement, before the path is returned.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

NickNameCacheWriter::NickNameCacheWriter(const std::string& directory)
    : m_directory(directory), m_db(openForWriting(directory + "/handledNicknamesKeyStore.db")) {
    checked(m_db->execute(nickNameSchema));
}

NickNameCacheWriter::~NickNameCacheWriter() = default;

std::string NickNameCacheWriter::directoryOf(const std::string& homeDirectory) {
    return homeDirectory + "/Library/Messages/NickNameCache";
}

// On a key that is already there, SQLite deletes the old row and inserts a new one, so the entry
// also gets a new ROWID.
void NickNameCacheWriter::put(const std::string& key, const std::vector<uint8_t>& value) {
    checked(
        checked(m_db->prepare(
                    "INSERT OR REPLACE INTO kvtable (key, value, value_type, date) VALUES (?1, ?2, 1, 0);"))
            .bind(1, key)
            .bindBlob(2, std::span<const uint8_t>(value))
            .run());
}

std::vector<uint8_t> NickNameCacheWriter::card(const std::optional<std::string>& displayName,
                                               const std::optional<std::string>& first,
                                               const std::optional<std::string>& last,
                                               const std::optional<std::string>& posterPath) {
    KeyedArchiveBuilder builder;
    std::vector<std::pair<KeyedArchiveBuilder::Ref, KeyedArchiveBuilder::Ref>> entries;
    // Skips absent values together with their key, but an empty string still makes an entry. With
    // no values at all the card is an empty dictionary.
    auto add = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            entries.emplace_back(builder.string(key), builder.string(*value));
    };
    add("dn", displayName);
    add("fn", first);
    add("ln", last);
    add("wpImagePath", posterPath);
    return builder.binary(builder.dictionary(entries));
}

namespace PinFile {

std::string pathIn(const std::string& homeDirectory) {
    return homeDirectory + "/Library/Preferences/com.apple.messages.pinning.plist";
}

// Keeps the references in the given order. Each node is handed to its parent, which owns it from
// then on in libplist, so freeing the root frees the whole tree.
std::vector<uint8_t> bytes(const std::vector<std::string>& references, bool xml) {
    plist_t root = plist_new_dict();
    plist_t pinning = plist_new_dict();
    plist_t pinned = plist_new_array();
    for (const auto& reference : references) {
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "identifier", plist_new_string(reference.c_str()));
        plist_dict_set_item(entry, "version", plist_new_uint(2));
        // Newer systems keep an archived copy too; only its printable runs name the conversation.
        std::string blob =
            std::string("\x04\x0bstreamtyped\x81\x03\x84", 16) + reference + std::string("\x86\x00", 2);
        // The size is passed because the blob contains a zero byte. libplist copies the data, so
        // the blob may end with this pass of the loop.
        plist_dict_set_item(entry, "archived", plist_new_data(blob.data(), blob.size()));
        plist_array_append_item(pinned, entry);
    }
    plist_dict_set_item(pinning, "pinnedConversations", pinned);
    // A fixed time, 8766 days of 86400 seconds after libplist's epoch, so the same references give
    // the same content on each run.
    plist_dict_set_item(pinning, "updatedAt", plist_new_date(757382400, 0));
    plist_dict_set_item(root, "pinning", pinning);
    auto out = toBytes(root, xml);
    plist_free(root);
    return out;
}

// Leaves `xml` at its default, so the file is a binary property list. An existing file is
// replaced, not merged.
void write(const std::string& homeDirectory, const std::vector<std::string>& references) {
    std::string path = pathIn(homeDirectory);
    fs::create_directories(fs::path(path).parent_path());
    auto data = bytes(references);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

} // namespace PinFile

} // namespace quorvel::sample

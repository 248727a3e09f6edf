#include "sample/PeopleFiles.h"

#include "sample/KeyedArchiveBuilder.h"

#include <filesystem>
#include <fstream>
#include <plist/plist.h>
#include <sqlite3.h>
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

constexpr const char* nickNameSchema =
    "CREATE TABLE kvtable (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT UNIQUE "
    "NOT NULL, value BLOB NOT NULL, value_type INTEGER, date INTEGER);";

sqlite3* openForWriting(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("could not create " + path + ": " + message);
    }
    // Sample files are rebuilt when lost: no need to wait for the disk.
    sqlite3_exec(db, "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;", nullptr, nullptr, nullptr);
    return db;
}

void run(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("SQL failed: " + message);
    }
}

struct Statement {
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQL failed: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(statement); }
    void text(int index, const std::optional<std::string>& value) {
        if (value)
            sqlite3_bind_text(statement, index, value->data(), static_cast<int>(value->size()),
                              SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(statement, index);
    }
    void blob(int index, const std::optional<std::string>& value) {
        if (value)
            sqlite3_bind_blob(statement, index, value->data(), static_cast<int>(value->size()),
                              SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(statement, index);
    }
    void step(sqlite3* db) {
        if (sqlite3_step(statement) != SQLITE_DONE)
            throw std::runtime_error(std::string("SQL failed: ") + sqlite3_errmsg(db));
    }
    sqlite3_stmt* statement = nullptr;
};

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

AddressBookWriter::AddressBookWriter(const std::string& path) : m_path(path), m_db(openForWriting(path)) {
    run(m_db, addressBookSchema);
}

AddressBookWriter::~AddressBookWriter() {
    sqlite3_close(m_db);
}

std::string AddressBookWriter::sourcePath(const std::string& homeDirectory, const std::string& folder) {
    return homeDirectory + "/Library/Application Support/AddressBook/Sources/" + folder +
           "/AddressBook-v22.abcddb";
}

void AddressBookWriter::execute(const std::string& sql) {
    run(m_db, sql);
}

void AddressBookWriter::batch(const std::function<void()>& work) {
    run(m_db, "BEGIN;");
    try {
        work();
    } catch (...) {
        run(m_db, "ROLLBACK;");
        throw;
    }
    run(m_db, "COMMIT;");
}

int64_t AddressBookWriter::add(const Record& record) {
    Statement insert(
        m_db, "INSERT INTO ZABCDRECORD (Z_ENT, Z_OPT, ZFIRSTNAME, ZLASTNAME, ZNICKNAME, ZORGANIZATION, "
              "ZIMAGEDATA, ZTHUMBNAILIMAGEDATA) VALUES (22, 1, ?1, ?2, ?3, ?4, ?5, ?6);");
    insert.text(1, record.first);
    insert.text(2, record.last);
    insert.text(3, record.nickname);
    insert.text(4, record.organization);
    insert.blob(5, record.image);
    insert.blob(6, record.thumbnail);
    insert.step(m_db);
    int64_t pk = sqlite3_last_insert_rowid(m_db);
    int order = 0;
    for (const auto& phone : record.phones) {
        Statement row(
            m_db, "INSERT INTO ZABCDPHONENUMBER (Z_ENT, Z_OPT, ZOWNER, ZORDERINGINDEX, ZFULLNUMBER) VALUES "
                  "(20, 1, ?1, ?2, ?3);");
        sqlite3_bind_int64(row.statement, 1, pk);
        sqlite3_bind_int(row.statement, 2, order++);
        row.text(3, phone);
        row.step(m_db);
    }
    order = 0;
    for (const auto& email : record.emails) {
        Statement row(m_db,
                      "INSERT INTO ZABCDEMAILADDRESS (Z_ENT, Z_OPT, ZOWNER, ZORDERINGINDEX, ZADDRESS) VALUES "
                      "(21, 1, ?1, ?2, ?3);");
        sqlite3_bind_int64(row.statement, 1, pk);
        sqlite3_bind_int(row.statement, 2, order++);
        row.text(3, email);
        row.step(m_db);
    }
    return pk;
}

std::string AddressBookWriter::inlineImage(std::string_view bytes) {
    return std::string(1, '\x01') + std::string(bytes);
}

std::string AddressBookWriter::externalImage(std::string_view name) {
    return std::string(1, '\x02') + std::string(name) + std::string(1, '\0');
}

std::string AddressBookWriter::writeExternal(const std::string& name, std::string_view bytes) const {
    fs::path database(m_path);
    std::string base = database.filename().string();
    base = base.substr(0, base.size() - std::string(".abcddb").size()) + "_SUPPORT";
    std::string directory = database.parent_path().string() + "/." + base + "/_EXTERNAL_DATA";
    fs::create_directories(directory);
    std::string path = directory + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

NickNameCacheWriter::NickNameCacheWriter(const std::string& directory)
    : m_directory(directory), m_db(openForWriting(directory + "/handledNicknamesKeyStore.db")) {
    run(m_db, nickNameSchema);
}

NickNameCacheWriter::~NickNameCacheWriter() {
    sqlite3_close(m_db);
}

std::string NickNameCacheWriter::directoryOf(const std::string& homeDirectory) {
    return homeDirectory + "/Library/Messages/NickNameCache";
}

void NickNameCacheWriter::put(const std::string& key, const std::vector<uint8_t>& value) {
    Statement insert(m_db,
                     "INSERT OR REPLACE INTO kvtable (key, value, value_type, date) VALUES (?1, ?2, 1, 0);");
    insert.text(1, key);
    insert.blob(2, std::string(value.begin(), value.end()));
    insert.step(m_db);
}

std::vector<uint8_t> NickNameCacheWriter::card(const std::optional<std::string>& displayName,
                                               const std::optional<std::string>& first,
                                               const std::optional<std::string>& last,
                                               const std::optional<std::string>& posterPath) {
    KeyedArchiveBuilder builder;
    std::vector<std::pair<KeyedArchiveBuilder::Ref, KeyedArchiveBuilder::Ref>> entries;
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
        plist_dict_set_item(entry, "archived", plist_new_data(blob.data(), blob.size()));
        plist_array_append_item(pinned, entry);
    }
    plist_dict_set_item(pinning, "pinnedConversations", pinned);
    plist_dict_set_item(pinning, "updatedAt", plist_new_date(757382400, 0));
    plist_dict_set_item(root, "pinning", pinning);
    auto out = toBytes(root, xml);
    plist_free(root);
    return out;
}

void write(const std::string& homeDirectory, const std::vector<std::string>& references) {
    std::string path = pathIn(homeDirectory);
    fs::create_directories(fs::path(path).parent_path());
    auto data = bytes(references);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

} // namespace PinFile

} // namespace quorvel::sample

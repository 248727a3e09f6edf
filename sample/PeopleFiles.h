#pragma once

#include "sqlite/WritableSQLiteDatabase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sample {

// Writes an address-book database (AddressBook-v22.abcddb) with the tables and columns the agent reads,
// for tests, the benchmark and the demo.
class AddressBookWriter {
public:
    struct Record {
        std::optional<std::string> first{};
        std::optional<std::string> last{};
        std::optional<std::string> nickname{};
        std::optional<std::string> organization{};
        std::vector<std::string> phones{};
        std::vector<std::string> emails{};
        // The columns as stored: see inlineImage and externalImage.
        std::optional<std::string> image{};
        std::optional<std::string> thumbnail{};
    };

    // Creates the file and its tables (the parent directories too).
    explicit AddressBookWriter(const std::string& path);
    ~AddressBookWriter();
    AddressBookWriter(const AddressBookWriter&) = delete;
    AddressBookWriter& operator=(const AddressBookWriter&) = delete;

    const std::string& path() const { return m_path; }
    // The record's Z_PK.
    int64_t add(const Record& record);
    void batch(const std::function<void()>& work);
    void execute(const std::string& sql);

    // A column that holds the image itself: 0x01 and the bytes.
    static std::string inlineImage(std::string_view bytes);
    // A column that names a file of the external-data directory: 0x02, the name and a zero byte.
    static std::string externalImage(std::string_view name);
    // Writes `bytes` as `name` in the external-data directory beside the database; returns its path.
    std::string writeExternal(const std::string& name, std::string_view bytes) const;

    // The source database of `folder` under the home's AddressBook/Sources.
    static std::string sourcePath(const std::string& homeDirectory, const std::string& folder);

private:
    std::string m_path;
    std::unique_ptr<WritableSQLiteDatabase> m_db;
};

// Writes the shared-name cache of Messages (NickNameCache/handledNicknamesKeyStore.db).
class NickNameCacheWriter {
public:
    explicit NickNameCacheWriter(const std::string& directory);
    ~NickNameCacheWriter();
    NickNameCacheWriter(const NickNameCacheWriter&) = delete;
    NickNameCacheWriter& operator=(const NickNameCacheWriter&) = delete;

    const std::string& directory() const { return m_directory; }
    void put(const std::string& key, const std::vector<uint8_t>& value);

    // A shared card as Messages archives it: a dictionary of "dn", "fn" and "ln" (those given) and, when
    // there is one, the path of the poster file under "wpImagePath".
    static std::vector<uint8_t> card(const std::optional<std::string>& displayName,
                                     const std::optional<std::string>& first,
                                     const std::optional<std::string>& last,
                                     const std::optional<std::string>& posterPath = std::nullopt);

    static std::string directoryOf(const std::string& homeDirectory);

private:
    std::string m_directory;
    std::unique_ptr<WritableSQLiteDatabase> m_db;
};

// The pin file of Messages (Library/Preferences/com.apple.messages.pinning.plist): the references under
// "pinning" / "pinnedConversations", each in a dictionary with a version and an archived copy in data.
namespace PinFile {
std::string pathIn(const std::string& homeDirectory);
std::vector<uint8_t> bytes(const std::vector<std::string>& references, bool xml = false);
void write(const std::string& homeDirectory, const std::vector<std::string>& references);
} // namespace PinFile

} // namespace quorvel::sample

#pragma once

#include "base/JSONCoding.h"
#include "people/HandleKey.h"
#include "sqlite/SQLiteDatabase.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel {

// One person a client can show by name: an address-book record, or a card someone shared through Messages.
struct MacContact {
    std::string id;
    std::string displayName;
    std::optional<std::string> givenName{};
    std::optional<std::string> familyName{};
    std::optional<std::string> organization{};
    std::vector<std::string> phoneNumbers{};
    std::vector<std::string> emailAddresses{};
    bool fromSharedCard = false;

    Json toJSON() const;
    bool operator==(const MacContact&) const = default;
};

// The user's contacts, read straight from the address-book databases of a home directory and from the
// shared-name cache of Messages. Only looks things up: whatever cannot be read is simply not listed.
namespace MacContacts {

inline constexpr const char* sourcesFolder = "/Library/Application Support/AddressBook/Sources";
inline constexpr const char* sourceFileName = "AddressBook-v22.abcddb";
inline constexpr const char* nickNameFolder = "/Library/Messages/NickNameCache";
inline constexpr const char* nickNameFileName = "/handledNicknamesKeyStore.db";

// Every Sources/<folder>/AddressBook-v22.abcddb of the home, in the order the file system lists them.
std::vector<std::string> addressBookSources(const std::string& homeDirectory);
std::string defaultNickNameDirectory(const std::string& homeDirectory);

// Address-book contacts in source and record order, then the shared cards of people not already listed:
// a card is left out when its handle shares a key of `keys` with an address of a contact before it. Two
// address-book entries are one when they have the same name and the same `normalise` keys.
std::vector<MacContact> all(const std::vector<std::string>& databases, const std::string& nickNameDirectory,
                            const HandleKey& keys = HandleKey());
std::vector<MacContact> addressBook(const std::string& database);
std::vector<MacContact> sharedCards(const std::string& nickNameDirectory);

// Owner record key to its values of one column, without two values of the same handle key per owner.
std::map<int64_t, std::vector<std::string>> values(SQLiteDatabase& db, const std::string& table,
                                                   const std::string& column);
std::optional<std::string> displayName(const std::optional<std::string>& first,
                                       const std::optional<std::string>& last,
                                       const std::optional<std::string>& nickname,
                                       const std::optional<std::string>& organization);
// The text entries of a keyed archive whose root is a dictionary with text keys.
std::optional<std::map<std::string, std::string>> fields(std::span<const uint8_t> archive);
// 8 lower-case hexadecimal digits: the first 4 bytes of the SHA-256 digest of the path.
std::string fingerprint(const std::string& path);

// The rows of the shared-name cache with a key and a non-empty value, in table order; none when the file
// is missing or is no database with that table.
struct CacheRow {
    std::string key;
    std::vector<uint8_t> value;
};
std::vector<CacheRow> cacheRows(const std::string& nickNameDirectory);

} // namespace MacContacts

} // namespace quorvel

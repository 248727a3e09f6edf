#include "people/MacContacts.h"

#include "archive/KeyedArchive.h"
#include "base/Encoding.h"
#include "base/Text.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <unordered_set>

namespace quorvel {

Json MacContact::toJSON() const {
    return JSONObject(8)
        .set("id", id)
        .set("displayName", displayName)
        .set("givenName", givenName)
        .set("familyName", familyName)
        .set("organization", organization)
        .set("phoneNumbers", phoneNumbers)
        .set("emailAddresses", emailAddresses)
        .set("fromSharedCard", fromSharedCard)
        .json();
}

namespace MacContacts {

namespace {

namespace fs = std::filesystem;
using Row = SQLiteDatabase::Row;

std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty())
        return std::nullopt;
    return text;
}

// Makes a blank text the same as an absent one, so callers test for a usable value only once.
std::optional<std::string> trimmedOrNone(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return nonEmpty(std::string(Text::trimmedUnicodeBlanks(*text)));
}

// Handles without a key are left out, so the result can be shorter than the two lists, or empty.
std::vector<std::string> handleKeys(const MacContact& contact) {
    std::vector<std::string> keys;
    for (const auto* list : {&contact.phoneNumbers, &contact.emailAddresses})
        for (const auto& handle : *list)
            if (auto key = HandleKey::normalise(handle))
                keys.push_back(std::move(*key));
    return keys;
}

} // namespace

std::vector<std::string> addressBookSources(const std::string& homeDirectory) {
    std::vector<std::string> sources;
    std::error_code error;
    // A missing or unreadable folder sets the error and gives an empty list. The sources come in
    // the iterator's order, which the standard leaves unspecified.
    fs::directory_iterator it(homeDirectory + sourcesFolder, error);
    if (error)
        return sources;
    for (const auto& entry : it) {
        // Errors on a single entry make its test false, so that entry is skipped and the others
        // are still looked at.
        std::error_code ignored;
        if (!entry.is_directory(ignored))
            continue;
        std::string file = entry.path().string() + "/" + sourceFileName;
        if (fs::is_regular_file(file, ignored))
            sources.push_back(std::move(file));
    }
    return sources;
}

std::string defaultNickNameDirectory(const std::string& homeDirectory) {
    return homeDirectory + nickNameFolder;
}

// The first 4 digest bytes of the path as 8 hex digits. It depends on the path alone, so it stays
// the same when the database's content changes.
std::string fingerprint(const std::string& path) {
    auto digest = Encoding::sha256({reinterpret_cast<const uint8_t*>(path.data()), path.size()});
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

// Uses first and last name joined by a blank, then the nickname, then the organization. "Ann" with
// a blank last name gives "Ann" without a trailing blank, because blank parts are skipped before
// the separator is added.
std::optional<std::string> displayName(const std::optional<std::string>& first,
                                       const std::optional<std::string>& last,
                                       const std::optional<std::string>& nickname,
                                       const std::optional<std::string>& organization) {
    std::string name;
    for (const auto* part : {&first, &last}) {
        auto text = trimmedOrNone(*part);
        if (!text)
            continue;
        if (!name.empty())
            name += " ";
        name += *text;
    }
    if (!name.empty())
        return name;
    if (auto text = trimmedOrNone(nickname))
        return text;
    return trimmedOrNone(organization);
}

// Table and column become part of the SQL text, since SQL parameters cannot stand for identifiers.
// They must therefore be fixed names, as in addressBook(), and never come from data.
std::map<int64_t, std::vector<std::string>> values(SQLiteDatabase& db, const std::string& table,
                                                   const std::string& column) {
    std::map<int64_t, std::vector<std::string>> byOwner;
    // Keys of the values already listed per owner; a value without a key counts once as "none".
    std::map<int64_t, std::set<std::optional<std::string>>> seen;
    auto read = db.each("SELECT ZOWNER AS owner, " + column + " AS value FROM " + table +
                            "\nWHERE ZOWNER IS NOT NULL AND " + column + " IS NOT NULL;",
                        {}, [&](const Row& row) {
                            auto owner = row.integer("owner");
                            auto value = row.string("value");
                            if (!owner || !value)
                                return true;
                            // insert reports false for a key the owner already has, so the first
                            // spelling stays: after "+1 234 567 8901", "2345678901" is dropped.
                            if (seen[*owner].insert(HandleKey::normalise(*value)).second)
                                byOwner[*owner].push_back(std::move(*value));
                            return true;
                        });
    // A failed query discards even the rows already read, unlike the record query in
    // addressBook().
    if (!read)
        return {};
    return byOwner;
}

std::vector<MacContact> addressBook(const std::string& database) {
    std::vector<MacContact> contacts;
    auto db = SQLiteDatabase::openIfPresent(database);
    if (!db)
        return contacts;
    // The addresses are read into maps first, so each record needs two lookups instead of two
    // queries.
    auto phones = values(*db, "ZABCDPHONENUMBER", "ZFULLNUMBER");
    auto emails = values(*db, "ZABCDEMAILADDRESS", "ZADDRESS");
    // Record numbers are unique only within one database, so the fingerprint keeps the ids of
    // different sources apart.
    const std::string idPrefix = "ab:" + fingerprint(database) + ":";
    // What was read before a failure stays.
    (void)db->each(
        "SELECT Z_PK AS pk, ZFIRSTNAME AS first, ZLASTNAME AS last,\n       ZNICKNAME AS nickname, "
        "ZORGANIZATION AS org\nFROM ZABCDRECORD;",
        {}, [&](const Row& row) {
            auto pk = row.integer("pk");
            if (!pk)
                return true;
            auto phone = phones.find(*pk);
            auto email = emails.find(*pk);
            // A record without any phone or e-mail cannot be matched to a handle and is left out;
            // one without a usable name is dropped further down.
            if (phone == phones.end() && email == emails.end())
                return true;
            auto first = row.string("first");
            auto last = row.string("last");
            auto org = row.string("org");
            auto name = displayName(first, last, row.string("nickname"), org);
            if (!name)
                return true;
            MacContact contact{.id = idPrefix + std::to_string(*pk),
                               .displayName = std::move(*name),
                               .givenName = trimmedOrNone(first),
                               .familyName = trimmedOrNone(last),
                               .organization = trimmedOrNone(org)};
            // The lists are moved out of the maps, which relies on each pk coming once: a second
            // row with the same pk would find them empty.
            if (phone != phones.end())
                contact.phoneNumbers = std::move(phone->second);
            if (email != emails.end())
                contact.emailAddresses = std::move(email->second);
            contacts.push_back(std::move(contact));
            return true;
        });
    return contacts;
}

// The root must be a dictionary. One key that is not a string rejects the whole archive, while a
// value that is not a string only leaves out its own entry.
std::optional<std::map<std::string, std::string>> fields(std::span<const uint8_t> archive) {
    auto read = KeyedArchive::read(archive);
    if (!read)
        return std::nullopt;
    auto root = read->top("root");
    if (root.kind() != KeyedArchive::Value::Kind::dictionary)
        return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : root.entries()) {
        auto name = key.string();
        if (!name)
            return std::nullopt;
        if (auto text = value.string())
            out.insert_or_assign(std::move(*name), std::move(*text));
    }
    return out;
}

// A row without a key or with an empty value gives no CacheRow, so callers always get bytes to
// decode. A failed query gives an empty list.
std::vector<CacheRow> cacheRows(const std::string& nickNameDirectory) {
    auto db = SQLiteDatabase::openIfPresent(nickNameDirectory + nickNameFileName);
    if (!db)
        return {};
    auto rows = db->query<CacheRow>("SELECT key, value FROM kvtable;", {},
                                    [](const Row& row) -> std::optional<CacheRow> {
                                        auto key = row.string("key");
                                        auto value = row.data("value");
                                        if (!key || !value || value->empty())
                                            return std::nullopt;
                                        return CacheRow{std::move(*key), std::move(*value)};
                                    });
    return rows ? std::move(*rows) : std::vector<CacheRow>{};
}

std::vector<MacContact> sharedCards(const std::string& nickNameDirectory) {
    std::vector<MacContact> cards;
    for (const auto& row : cacheRows(nickNameDirectory)) {
        // An archive that cannot be decoded costs only its own card; the loop goes on with the
        // next row.
        auto card = fields(row.value);
        if (!card)
            continue;
        std::string key(Text::trimmedUnicodeBlanks(row.key));
        if (key.empty())
            continue;
        // Treats a missing field and a blank one alike, so the fallback below works for both.
        auto field = [&](const char* name) -> std::optional<std::string> {
            auto it = card->find(name);
            if (it == card->end())
                return std::nullopt;
            return trimmedOrNone(it->second);
        };
        auto first = field("fn");
        auto last = field("ln");
        auto name = field("dn");
        // The card's own "dn" is preferred; without it the name is joined from "fn" and "ln". A
        // card with none of the three is dropped.
        if (!name)
            name = displayName(first, last, std::nullopt, std::nullopt);
        if (!name)
            continue;
        MacContact contact{.id = "shared:" + key,
                           .displayName = std::move(*name),
                           .givenName = first,
                           .familyName = last,
                           .fromSharedCard = true};
        // The same "@" test as in HandleKey::normalise, so a handle in the e-mail list also gets
        // an "e:" key.
        if (key.find('@') != std::string::npos)
            contact.emailAddresses.push_back(key);
        else
            contact.phoneNumbers.push_back(key);
        cards.push_back(std::move(contact));
    }
    return cards;
}

std::vector<MacContact> all(const std::vector<std::string>& databases, const std::string& nickNameDirectory,
                            const HandleKey& keys) {
    std::vector<MacContact> result;
    std::unordered_set<std::string> identities;
    std::unordered_set<std::string> seenKeys;
    auto addresses = [](const MacContact& contact) {
        std::vector<const std::string*> all;
        for (const auto* list : {&contact.phoneNumbers, &contact.emailAddresses})
            for (const auto& address : *list)
                all.push_back(&address);
        return all;
    };
    for (const auto& database : databases) {
        for (auto& contact : addressBook(database)) {
            auto named = handleKeys(contact);
            std::sort(named.begin(), named.end());
            std::string identity;
            for (char c : contact.displayName)
                identity.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            identity += "|";
            for (size_t i = 0; i < named.size(); ++i)
                identity += (i ? "," : "") + named[i];
            if (!identities.insert(std::move(identity)).second)
                continue;
            for (const auto* address : addresses(contact))
                for (auto& key : keys.keys(*address))
                    seenKeys.insert(std::move(key));
            result.push_back(std::move(contact));
        }
    }
    for (auto& card : sharedCards(nickNameDirectory)) {
        bool known = false;
        bool keyless = true;
        for (const auto* address : addresses(card))
            for (const auto& key : keys.lookupKeys(*address)) {
                keyless = false;
                known = known || seenKeys.contains(key);
            }
        if (keyless || known)
            continue;
        for (const auto* address : addresses(card))
            for (auto& key : keys.keys(*address))
                seenKeys.insert(std::move(key));
        result.push_back(std::move(card));
    }
    return result;
}

} // namespace MacContacts

} // namespace quorvel

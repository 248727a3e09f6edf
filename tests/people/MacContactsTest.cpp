#include "people/MacContacts.h"

#include "base/Encoding.h"
#include "sample/PeopleFiles.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>
#include <regex>

namespace quorvel {
namespace {

using sample::AddressBookWriter;
using sample::NickNameCacheWriter;
using test::TempDirectory;

std::vector<std::string> names(const std::vector<MacContact>& contacts) {
    std::vector<std::string> out;
    for (const auto& contact : contacts)
        out.push_back(contact.displayName);
    return out;
}

class MacContactsTest : public ::testing::Test {
protected:
    std::string home() const { return dir.path(); }
    std::string source(const std::string& folder) const {
        return AddressBookWriter::sourcePath(home(), folder);
    }
    std::string cache() const { return NickNameCacheWriter::directoryOf(home()); }

    TempDirectory dir;
};

TEST_F(MacContactsTest, RecordsAreListedByTheDisplayNameRule) {
    AddressBookWriter book(source("local"));
    book.add({.first = "Nameless", .last = "Nobody"}); // no handles
    book.add({.phones = {"+1 555 010 0100"}});         // no name at all
    book.add({.organization = " Example Bikes ", .phones = {"555-010-0101"}});
    book.add({.nickname = "Gigi", .emails = {"gigi@example.com"}});
    int64_t ada = book.add({.first = " Ada\n",
                            .last = "Lovelace",
                            .nickname = "Countess",
                            .organization = "Engines Ltd",
                            // The same ten digits twice, differently written: the first spelling stays.
                            .phones = {"+1 (555) 010-0142", "555.010.0142", "+15550199"},
                            .emails = {"ada@example.com", "ADA@example.com"}});

    auto contacts = MacContacts::addressBook(book.path());
    EXPECT_EQ(names(contacts), (std::vector<std::string>{"Example Bikes", "Gigi", "Ada Lovelace"}));
    const MacContact& full = contacts.back();
    EXPECT_EQ(full.id, "ab:" + MacContacts::fingerprint(book.path()) + ":" + std::to_string(ada));
    EXPECT_TRUE(std::regex_match(full.id, std::regex("ab:[0-9a-f]{8}:[0-9]+")));
    EXPECT_EQ(full.givenName, "Ada");
    EXPECT_EQ(full.familyName, "Lovelace");
    EXPECT_EQ(full.organization, "Engines Ltd");
    EXPECT_EQ(full.phoneNumbers, (std::vector<std::string>{"+1 (555) 010-0142", "+15550199"}));
    EXPECT_EQ(full.emailAddresses, std::vector<std::string>{"ada@example.com"});
    EXPECT_FALSE(full.fromSharedCard);
    EXPECT_EQ(
        JSONCoding::encode(contacts.front().toJSON()),
        R"({"id":")" + contacts.front().id +
            R"(","display_name":"Example Bikes","organization":"Example Bikes","phone_numbers":["555-010-0101"],)"
            R"("email_addresses":[],"from_shared_card":false})");
}

TEST_F(MacContactsTest, FingerprintIsTheStartOfThePathDigest) {
    std::string path = "/Users/ada/Library/Application Support/AddressBook/Sources/X/AddressBook-v22.abcddb";
    EXPECT_EQ(MacContacts::fingerprint(path),
              Encoding::sha256Hex({reinterpret_cast<const uint8_t*>(path.data()), path.size()}).substr(0, 8));
}

TEST_F(MacContactsTest, MergeDropsDuplicatesAndKnownSharedCards) {
    AddressBookWriter icloud(source("icloud"));
    AddressBookWriter local(source("local"));
    icloud.add(
        {.first = "Ada", .last = "Lovelace", .phones = {"+1 555 010 0142"}, .emails = {"ada@example.com"}});
    // The same person in the second source, written differently: listed once, from the first source.
    local.add(
        {.first = "ada", .last = "LOVELACE", .phones = {"(555) 010-0142"}, .emails = {"Ada@Example.com"}});
    // Same handles but another name: kept.
    local.add({.first = "Augusta", .last = "King", .phones = {"5550100142"}});

    NickNameCacheWriter cards(cache());
    cards.put("+44 555 010 0142",
              NickNameCacheWriter::card("Ada L.", std::nullopt, std::nullopt));          // known number
    cards.put(" grace@example.org ", NickNameCacheWriter::card(" ", "Grace", "Hopper")); // blank "dn"
    cards.put("+15550177", NickNameCacheWriter::card(std::nullopt, std::nullopt, std::nullopt)); // no name
    cards.put("+15550188", NickNameCacheWriter::card("Lin", std::nullopt, std::nullopt));
    cards.put("+1 555 0188",
              NickNameCacheWriter::card("Lin again", std::nullopt, std::nullopt)); // an earlier card's
    cards.put("+15550166", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'});
    cards.put("   ", NickNameCacheWriter::card("Blank key", std::nullopt, std::nullopt));

    auto contacts = MacContacts::all({icloud.path(), local.path()}, cache());
    EXPECT_EQ(names(contacts),
              (std::vector<std::string>{"Ada Lovelace", "Augusta King", "Grace Hopper", "Lin"}));
    EXPECT_TRUE(contacts[0].id.starts_with("ab:" + MacContacts::fingerprint(icloud.path()) + ":"));
    const MacContact& grace = contacts[2];
    EXPECT_EQ(grace.id, "shared:grace@example.org");
    EXPECT_EQ(grace.emailAddresses, std::vector<std::string>{"grace@example.org"});
    EXPECT_TRUE(grace.phoneNumbers.empty());
    EXPECT_EQ(grace.givenName, "Grace");
    EXPECT_FALSE(grace.organization);
    EXPECT_TRUE(grace.fromSharedCard);
    EXPECT_EQ(contacts[3].phoneNumbers, std::vector<std::string>{"+15550188"});
}

TEST_F(MacContactsTest, SourcesAreDiscoveredUnderTheHome) {
    EXPECT_TRUE(MacContacts::addressBookSources(home()).empty());
    AddressBookWriter book(source("one"));
    std::filesystem::create_directories(home() + MacContacts::sourcesFolder + std::string("/empty-folder"));
    EXPECT_EQ(MacContacts::addressBookSources(home()), std::vector<std::string>{book.path()});
}

TEST_F(MacContactsTest, UnreadableSourcesOnlyReduceTheList) {
    test::writeWholeFile(dir.file("noise.abcddb"), std::string(4096, '\x5A'));
    {
        AddressBookWriter tableless(dir.file("tableless.abcddb"));
        tableless.execute("DROP TABLE ZABCDRECORD; DROP TABLE ZABCDEMAILADDRESS;");
    }
    std::filesystem::create_directories(dir.file("cache-noise"));
    test::writeWholeFile(dir.file("cache-noise/handledNicknamesKeyStore.db"), std::string(4096, '\x5A'));
    NickNameCacheWriter cards(cache());
    cards.put("+15550188", NickNameCacheWriter::card("Lin", std::nullopt, std::nullopt));

    EXPECT_TRUE(MacContacts::addressBook(dir.file("noise.abcddb")).empty());
    EXPECT_TRUE(MacContacts::addressBook(dir.file("tableless.abcddb")).empty());
    EXPECT_TRUE(MacContacts::addressBook(dir.file("missing.abcddb")).empty());
    EXPECT_TRUE(MacContacts::sharedCards(dir.file("nowhere")).empty());
    EXPECT_TRUE(MacContacts::sharedCards(dir.file("cache-noise")).empty());
    auto contacts = MacContacts::all(
        {dir.file("noise.abcddb"), dir.file("tableless.abcddb"), dir.file("missing.abcddb")}, cache());
    EXPECT_EQ(names(contacts), std::vector<std::string>{"Lin"});
}

} // namespace
} // namespace quorvel

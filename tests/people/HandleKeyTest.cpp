#include "people/HandleKey.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(HandleKeyTest, KeysOfTypicalHandles) {
    struct Case {
        std::optional<std::string> handle;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
        {"  Ada@Example.COM\n", "e:ada@example.com"},
        {"+1 (555) 010-0142", "p:5550100142"},
        {"555.010.0142", "p:5550100142"},
        // Different country codes in front of the same ten digits are one handle.
        {"+44 555 010 0142", "p:5550100142"},
        {"+15550100", "p:15550100"},
        // Digits of other scripts are numbers too.
        {"\xD9\xA1\xD9\xA2\xD9\xA3", "p:\xD9\xA1\xD9\xA2\xD9\xA3"},
        {"Urgent-Line", "o:urgent-line"},
        // No-break spaces and line separators are trimmed like ASCII white space.
        {"\xC2\xA0"
         "Bob@Example.org\xE2\x80\xA8",
         "e:bob@example.org"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HandleKey::normalise(c.handle), c.key) << c.handle.value_or("(none)");
}

TEST(HandleKeyTest, KeepsTheLastTenCharactersNotBytes) {
    // Twelve Arabic-Indic digits (two bytes each): the last ten characters stay whole.
    std::string twelve;
    for (int i = 0; i < 12; ++i)
        twelve += "\xD9\xA1";
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += "\xD9\xA1";
    EXPECT_EQ(HandleKey::normalise(twelve), "p:" + ten);
}

// Whether the handle finds the address among addresses known by their keys, as contacts and pictures
// look handles up.
bool names(const HandleKey& keys, const std::string& address, const std::string& handle) {
    auto known = keys.keys(address);
    auto wanted = keys.lookupKeys(handle);
    return std::any_of(wanted.begin(), wanted.end(), [&](const auto& key) {
        return std::find(known.begin(), known.end(), key) != known.end();
    });
}

TEST(HandleKeyTest, NumbersMatchInTheirNationalInternationalAndLocalForms) {
    struct Case {
        const char* region;
        const char* address; // as the address book holds it
        const char* handle;  // as Messages spells it
        bool same;
    };
    const Case cases[] = {
        // National forms name the international handle in their own country.
        {"SE", "070-123 45 67", "+46701234567", true},
        {"SE", "+46 70 123 45 67", "+46701234567", true},
        {"FR", "06 12 34 56 78", "+33612345678", true},
        {"DE", "030 1234567", "+49301234567", true},
        {"GB", "020 7946 0000", "+442079460000", true},
        // The region decides how a national number is read: in France this is a French number.
        {"FR", "070-123 45 67", "+46701234567", false},
        {"", "070-123 45 67", "+46701234567", false},
        {"XX", "070-123 45 67", "+46701234567", false},
        // A number written without its area code names the handles of this country that carry one.
        {"US", "555-0142", "+1 212 555 0142", true},
        {"US", "555-0142", "+14155550142", true},
        {"US", "555-0142", "+12125550143", false},
        {"GB", "555-0142", "+12125550142", false},
        // ...but two full numbers with different area codes stay two people.
        {"US", "+1 415 555 0142", "+12125550142", false},
        {"US", "(212) 555-0142", "+12125550142", true},
        // Everything the last ten digits matched still matches, whatever the region.
        {"SE", "+44 555 010 0142", "+15550100142", true},
        {"", "555.010.0142", "+1 (555) 010-0142", true},
        {"FR", "Ada@Example.COM", "ada@example.com", true},
        {"US", "Urgent-Line", "urgent-line", true},
        {"US", "ada@example.com", "+12125550142", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(HandleKey(c.region), c.address, c.handle), c.same)
            << c.region << ": " << c.address << " / " << c.handle;
}

TEST(HandleKeyTest, TheRegionIsOneTheLibraryKnows) {
    EXPECT_EQ(HandleKey("se").region(), "SE");
    EXPECT_EQ(HandleKey("XX").region(), "");
    EXPECT_EQ(HandleKey().region(), "");
    // Its own key comes first, so that a lookup tries what matched before first.
    EXPECT_EQ(HandleKey("SE").keys("070-123 45 67"),
              (std::vector<std::string>{"p:0701234567", "i:+46701234567"}));
}

} // namespace
} // namespace quorvel

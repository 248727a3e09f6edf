#include "people/HandleKey.h"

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

} // namespace
} // namespace quorvel

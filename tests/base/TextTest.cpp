/*
 * Pins down the string helpers in Text with literal inputs and expected results, mostly as tables
 * walked by one loop. Trimming and letter case are checked on bytes outside ASCII, number parsing
 * at the ends of the 64-bit ranges, and decimal output for exact round trips. The helpers are
 * plain calls with no shared state, so the tests can run in any order.
 */
#include "base/Text.h"

#include <cmath>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Text, TrimsOnlyTheGivenCharactersAtEitherEnd) {
    EXPECT_EQ(Text::trimmed(" \t a b \r\n"), "a b");
    EXPECT_EQ(Text::trimmed(" \n\t"), "");
    EXPECT_EQ(Text::trimmed(""), "");
    EXPECT_EQ(Text::trimmed("--my-mac--", "-"), "my-mac");
    // C2 A0 is the UTF-8 no-break space. trimmed leaves it alone, while trimmedUnicodeBlanks takes
    // it off.
    EXPECT_EQ(Text::trimmed("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

TEST(Text, TrimsUnicodeBlanksButNotWhatIsNoUTF8) {
    // In order: U+00A0, U+0085, U+200A, U+2028, U+3000 and U+200B. Unicode does not count the last
    // one as white space.
    const std::string noBreak = "\xC2\xA0", nextLine = "\xC2\x85", hairSpace = "\xE2\x80\x8A",
                      lineSeparator = "\xE2\x80\xA8", ideographicSpace = "\xE3\x80\x80",
                      zeroWidthSpace = "\xE2\x80\x8B";
    struct Case {
        std::string text;
        std::string kept;
    } cases[] = {
        {" \t" + noBreak + "a b" + lineSeparator + ideographicSpace, "a b"},
        {nextLine + hairSpace + "x\n", "x"},
        {zeroWidthSpace + "x", zeroWidthSpace + "x"}, // not blank
        {"\xFF \xC2", "\xFF \xC2"},                   // bytes that are no UTF-8 stay
        {" " + noBreak + "\n", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text::trimmedUnicodeBlanks(c.text), c.kept) << '"' << c.text << '"';
}

TEST(Text, LowersAsciiLettersOnly) {
    EXPECT_EQ(Text::asciiLowercased("IMAGE/JPEG Ab9"), "image/jpeg ab9");
    // The literal is split because a hex escape runs on over B and E, which are hex digits too.
    EXPECT_EQ(Text::asciiLowercased("\xC3\x9C"
                                    "BER"),
              "\xC3\x9C"
              "ber");
    EXPECT_EQ(Text::asciiUppercased("get \xC3\xBC-z"), "GET \xC3\xBC-Z");
}

TEST(Text, TellsDecimalDigitsFromEverythingElse) {
    // Only the characters count, not the size: the last number is far beyond 64 bits.
    for (const char* digits : {"0", "007", "99999999999999999999999"})
        EXPECT_TRUE(Text::isDecimalDigits(digits)) << digits;
    // The last entry is an Arabic digit one, a digit in Unicode but not here.
    for (const char* other : {"", "+1", "-1", "1 ", "0x1", "\xD9\xA1"})
        EXPECT_FALSE(Text::isDecimalDigits(other)) << other;
}

TEST(Text, ParsesWholeDecimalIntegersInRange) {
    // One past either kind of limit gives no value instead of wrapping: INT64_MAX parses, the next
    // number does not.
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"0", 0},
        {"428", 428},
        {"-5", -5},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"x428", std::nullopt},
        {"428x", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text::parseInt64(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(Text::parseUInt64("18446744073709551615"), UINT64_MAX);
    // Where people write numbers by hand, one "+" may lead.
    EXPECT_EQ(Text::parseSignedInt64("+7"), 7);
    EXPECT_EQ(Text::parseSignedInt64("-7"), -7);
    EXPECT_EQ(Text::parseSignedInt64("+-7"), std::nullopt);
    EXPECT_EQ(Text::parseSignedInt64("++7"), std::nullopt);
    EXPECT_EQ(Text::parseUInt64("-1"), std::nullopt);
}

// What a file's modification time is written as in a picture's tag: the shortest decimal that reads back as
// the same double, never an exponent, always a fraction.
TEST(Text, WritesTheShortestRoundTripDecimal) {
    // Doubles near 1.7e9 lie about 2.4e-7 apart, so seven decimals are enough to name one and the
    // digits after them are dropped. NaN has no decimal form and is written as "0.0".
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.0, "123.0"},
        {-2.5, "-2.5"},
        {1700000000.5, "1700000000.5"},
        {1700000000.123456789, "1700000000.1234567"},
        {1712345678.987654321, "1712345678.9876542"},
        {1e22, "10000000000000000000000.0"},
        {0.00012, "0.00012"},
        {std::nan(""), "0.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text::roundTripDecimal(c.value), c.text) << c.text;
}

} // namespace
} // namespace quorvel

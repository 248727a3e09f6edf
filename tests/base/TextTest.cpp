#include "base/Text.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Text, TrimsOnlyTheGivenCharactersAtEitherEnd) {
    EXPECT_EQ(Text::trimmed(" \t a b \r\n"), "a b");
    EXPECT_EQ(Text::trimmed(" \n\t"), "");
    EXPECT_EQ(Text::trimmed(""), "");
    EXPECT_EQ(Text::trimmed("--my-mac--", "-"), "my-mac");
    EXPECT_EQ(Text::trimmed("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

TEST(Text, LowersAsciiLettersOnly) {
    EXPECT_EQ(Text::asciiLowercased("IMAGE/JPEG Ab9"), "image/jpeg ab9");
    EXPECT_EQ(Text::asciiLowercased("\xC3\x9C"
                                    "BER"),
              "\xC3\x9C"
              "ber");
}

TEST(Text, ParsesWholeDecimalIntegersInRange) {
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
    EXPECT_EQ(Text::parseUInt64("-1"), std::nullopt);
}

} // namespace
} // namespace quorvel

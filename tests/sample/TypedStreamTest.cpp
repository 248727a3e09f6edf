/*
 * Compares the archived form of a text with bytes that Messages itself wrote, then checks the
 * length fields inside it for texts of chosen sizes. The second test needs no fixture files: it
 * finds each field by the type bytes before it.
 */
#include "sample/TypedStream.h"

#include "support/MessagesFixture.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

std::vector<uint8_t> realBody(const std::string& name) {
    std::string bytes = test::readWholeFile(*test::realFixturesDirectory() + "/real/typedstream/" + name);
    return {bytes.begin(), bytes.end()};
}

TEST(TypedStream, ArchivesTextExactlyAsMessagesDoes) {
    if (!test::realFixturesDirectory())
        GTEST_SKIP() << "../shared/fixtures is not beside the source tree";
    EXPECT_EQ(sample::TypedStream::attributedString("Noter test", true), realBody("AttributedBodyTextOnly"));
    EXPECT_EQ(sample::TypedStream::attributedString(""), realBody("Blank"));
}

TEST(TypedStream, WritesTheTextAsUTF8WithItsLengthAndTheRunInUTF16Units) {
    // The two lengths use different units: "caf\xC3\xA9" is 5 bytes but 4 units. Up to 127 a
    // length takes one byte; from 128 on it is 0x81 and two bytes, low one first, so 300 (0x012C)
    // becomes 81 2C 01.
    struct Case {
        std::string text;
        std::vector<uint8_t> lengthBytes; // after the "+" type
        std::vector<uint8_t> runBytes;    // after the "iI" type
    } cases[] = {
        {"caf\xC3\xA9", {5}, {1, 4}},
        {"\xF0\x9F\x98\x80!", {5}, {1, 3}}, // an astral character is two UTF-16 units
        {std::string(127, 'a'), {127}, {1, 127}},
        {std::string(128, 'a'), {0x81, 0x80, 0x00}, {1, 0x81, 0x80, 0x00}},
        {std::string(300, 'a'), {0x81, 0x2C, 0x01}, {1, 0x81, 0x2C, 0x01}},
    };
    // Gives the size of the data when the pattern is absent, which is what the ASSERT_LT checks
    // rule out.
    auto find = [](const std::vector<uint8_t>& data, std::vector<uint8_t> pattern) {
        return std::search(data.begin(), data.end(), pattern.begin(), pattern.end()) - data.begin();
    };
    for (const auto& c : cases) {
        auto bytes = sample::TypedStream::attributedString(c.text);
        auto plus = find(bytes, {0x84, 0x01, '+'});
        ASSERT_LT(plus, static_cast<ptrdiff_t>(bytes.size()));
        std::vector<uint8_t> expected = c.lengthBytes;
        expected.insert(expected.end(), c.text.begin(), c.text.end());
        // Skips the three pattern bytes; the text must follow its length directly.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + plus + 3)) << c.text.size();
        auto run = find(bytes, {0x84, 0x02, 'i', 'I'});
        ASSERT_LT(run, static_cast<ptrdiff_t>(bytes.size()));
        EXPECT_TRUE(std::equal(c.runBytes.begin(), c.runBytes.end(), bytes.begin() + run + 4))
            << c.text.size();
    }
}

} // namespace
} // namespace quorvel

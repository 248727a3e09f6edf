/*
 * Tables how a Range header and a body size resolve to the whole body, one part of it, or an
 * unsatisfiable range. A well-formed single range that selects no byte is unsatisfiable; a header
 * that is malformed, names another unit or lists several ranges is ignored.
 */
#include "http/ByteRange.h"

#include <gtest/gtest.h>

using namespace quorvel;
using Kind = ByteRange::Resolved::Kind;

TEST(ByteRange, OneRangeOfBytesIsResolvedAgainstTheSize) {
    struct Case {
        std::optional<std::string_view> header;
        uint64_t size;
        Kind kind;
        // Ends in the header are inclusive: 0-9 is 10 bytes, and 90-500 of 100 stops at 99, giving
        // 99 - 90 + 1 = 10. A number too big for 64 bits is clamped as an end but unsatisfiable as
        // a start.
        uint64_t first = 0, length = 0;
    } cases[] = {
        {std::nullopt, 100, Kind::whole},
        {"bytes=0-9", 100, Kind::partial, 0, 10},
        {"bytes=10-", 100, Kind::partial, 10, 90},
        {"bytes=-5", 100, Kind::partial, 95, 5},
        {"bytes=-500", 100, Kind::partial, 0, 100},   // more than there is: all of it
        {"bytes=90-500", 100, Kind::partial, 90, 10}, // the end is clamped
        {"bytes=0-99999999999999999999999", 100, Kind::partial, 0, 100},
        {"Bytes = 5-5", 100, Kind::partial, 5, 1},
        {"bytes=100-", 100, Kind::unsatisfiable},
        {"bytes=100-200", 100, Kind::unsatisfiable},
        {"bytes=-0", 100, Kind::unsatisfiable},
        {"bytes=0-", 0, Kind::unsatisfiable},
        {"bytes=-5", 0, Kind::unsatisfiable},
        {"bytes=99999999999999999999999-", 100, Kind::unsatisfiable},
        // Ignored: the whole body is sent.
        {"bytes=9-5", 100, Kind::whole},
        {"bytes=0-1,5-6", 100, Kind::whole},
        {"items=0-9", 100, Kind::whole},
        {"bytes=-", 100, Kind::whole},
        {"bytes=a-b", 100, Kind::whole},
        {"bytes=+1-2", 100, Kind::whole},
        {"bytes 0-9", 100, Kind::whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header.value_or("(none)")) + " of " + std::to_string(c.size));
        auto resolved = ByteRange::resolve(c.header, c.size);
        EXPECT_EQ(resolved.kind, c.kind);
        // For the other kinds the position and length are left unchecked.
        if (c.kind == Kind::partial) {
            EXPECT_EQ(resolved.first, c.first);
            EXPECT_EQ(resolved.length, c.length);
        }
    }
}

/*
 * Checks the AttributedBody functions from the smallest step to the whole: cleaning text,
 * searching bytes, decoding a length, reading a string, choosing among candidate strings, and
 * falling back from plain text to the body. Tables of hand-built input fix the rules one by one.
 * Bodies kept on disk are then compared with the texts noted for them and cut at each length, and
 * generated noise follows. A string taken from a body stays raw, placeholders included, until
 * bestText cleans it. The tests that read from disk are skipped when their directory is absent.
 */
#include "messages/AttributedBody.h"

#include "base/UTF8.h"
#include "support/TempDirectory.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>

using namespace quorvel;
using Bytes = std::vector<uint8_t>;

namespace {

// Copies the characters as raw bytes without a terminator. A literal passed here ends at its first
// NUL, because the conversion to string_view measures it that way.
Bytes bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Joins the parts in order. The bytes are copied out, so the views need to live only for the call
// and temporaries such as std::string(300, 'a') may be passed. A part that contains a NUL has to
// come as a string_view with an explicit size, as a bare literal would end there.
Bytes concat(std::initializer_list<std::string_view> parts) {
    Bytes out;
    for (auto part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A body shaped like Messages writes it: the archive header, then a class name, a few bytes of class
// chain, "+", a one-byte length and the text.
Bytes body(std::string_view marker, std::string_view text) {
    // These 22 bytes alone exceed the 16 that extractText refuses to read, so even a very short
    // text gets past its size check.
    std::string header = "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84";
    // The plus is the fifth byte after the marker, well inside the sixteen that readString
    // searches. The text's size goes into one byte and is read back as itself only up to 128,
    // since 0x81 to 0x83 announce wider lengths. A text of 300 bytes would be stored as 44, so
    // such a body has to be written by hand.
    return concat({header, marker, std::string_view("\x01\x94\x84\x01+", 5),
                   std::string(1, static_cast<char>(text.size())), text});
}

const std::string placeholder = "\xEF\xBF\xBC";      // U+FFFC
const std::string replacement = "\xEF\xBF\xBD";      // U+FFFD
const std::string combiningAcute = "\xCC\x81";       // U+0301
const std::string noBreakSpace = "\xC2\xA0";         // U+00A0
const std::string ideographicSpace = "\xE3\x80\x80"; // U+3000

// An empty name gives the directory itself, which the presence check and the file count rely on.
std::string realBlobPath(const std::string& name) {
    return QUORVEL_SOURCE_DIR "/../shared/fixtures/real/typedstream/" + name;
}

bool realBlobsPresent() {
    return std::filesystem::is_directory(realBlobPath(""));
}

} // namespace

TEST(AttributedBodyTest, MeaningfulRemovesPlaceholdersAndTrimsBlanks) {
    // Blanks are trimmed at the ends only: "a ", a placeholder and " b" come out as "a", two
    // spaces and "b". When nothing is left the answer is absent rather than an empty string.
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"Hello", "Hello"},
        {" \t\r\n" + placeholder + replacement + noBreakSpace + ideographicSpace + "\n", std::nullopt},
        {placeholder + "test 1" + placeholder + "test 2 " + placeholder + "test 3", "test 1test 2 test 3"},
        {noBreakSpace + "a " + placeholder + " b" + ideographicSpace, "a  b"},
        // A placeholder fused with a combining mark is another character and is kept.
        {placeholder + combiningAcute, placeholder + combiningAcute},
        // Bytes that are not UTF-8 count as replacement characters: removed, or spelled out when kept.
        {"caf\xE9!", "caf!"},
        {"\xFF\xFE", std::nullopt},
        {"\xE9" + combiningAcute, replacement + combiningAcute},
        {"\xE2\x82", std::nullopt}, // a sequence cut short
    };
    for (const auto& c : cases)
        EXPECT_EQ(AttributedBody::meaningful(c.in), c.out) << (c.in ? *c.in : "(absent)");
}

TEST(AttributedBodyTest, OccurrencesAreAscendingAndNeverOverlap) {
    // After a match the search goes on behind it, not one byte further: "aa" in "aaaaa" is found
    // at 0 and 2, and the single byte left at 4 cannot hold another. An empty pattern has no
    // positions instead of matching everywhere.
    struct Case {
        std::string pattern, data;
        std::vector<size_t> positions;
    } cases[] = {
        {"", "abc", {}},       {"abcd", "abc", {}},           {"abc", "abc", {0}}, {"aa", "aaaaa", {0, 2}},
        {"aaa", "aaaaa", {0}}, {"NS", "xNSyNSNS", {1, 4, 6}}, {"ab", "aab", {1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AttributedBody::occurrences(bytes(c.pattern), bytes(c.data)), c.positions)
            << c.pattern << " in " << c.data;
}

TEST(AttributedBodyTest, ReadLengthFollowsTheTypedstreamIntegerTags) {
    using L = AttributedBody::Length;
    // The expected Length holds the value and the offset just past it, not the number of bytes
    // used. The row that starts at 1 tells the two apart: tag 0x81 is followed by 0x2C 0x01, low
    // byte first, so the value is 0x012C = 300, and the three bytes read from offset 1 end at
    // offset 4.
    struct Case {
        Bytes data;
        size_t at;
        // Absent when the first byte is no length (0x84, 0xFF), when the bytes a tag promises are
        // cut short, or when the start is at or past the end. The four-byte form is unsigned, so
        // four 0xFF give 4294967295, while the eight-byte form is signed and eight 0xFF give -1.
        std::optional<L> length;
    } cases[] = {
        {{0x05}, 0, L{5, 1}},
        {{0x00}, 0, L{0, 1}},
        {{0x80}, 0, L{128, 1}},
        {{0xAA, 0x81, 0x2C, 0x01}, 1, L{300, 4}},
        {{0x82, 0x01, 0x02, 0x03, 0x04}, 0, L{0x04030201, 5}},
        {{0x82, 0xFF, 0xFF, 0xFF, 0xFF}, 0, L{0xFFFFFFFF, 5}},
        {{0x83, 0x01, 0, 0, 0, 0, 0, 0, 0}, 0, L{1, 9}},
        {{0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, L{-1, 9}},
        {{0x84, 0x00}, 0, std::nullopt},
        {{0xFF, 0x00}, 0, std::nullopt},
        {{0x81, 0x2C}, 0, std::nullopt},
        {{0x82, 0x01, 0x02, 0x03}, 0, std::nullopt},
        {{0x83, 0, 0, 0, 0, 0, 0, 0}, 0, std::nullopt},
        {{0x05}, 1, std::nullopt},
        {{0x05}, 7, std::nullopt},
        {{}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = AttributedBody::readLength(c.data, c.at);
        EXPECT_EQ(got, c.length) << "case starting " << (c.data.empty() ? -1 : int(c.data[0])) << " at "
                                 << c.at;
    }
}

TEST(AttributedBodyTest, ReadStringFindsTheFirstPlusWithinSixteenBytes) {
    // Fifteen x put the plus at offset 15, the last place looked at, and sixteen put it one too
    // far. With start 5 the plus at offset 20 is again the sixteenth byte. If the byte after the
    // first plus is no valid length the search ends there, even when a good string follows.
    struct Case {
        const char* what;
        Bytes data;
        // A declared length must be above zero and fit in what is left of the buffer. The row with
        // 0x7FFFFFFFFFFFFFFF is there because adding that to an offset overflows a signed 64-bit
        // integer, so a bounds check done by addition could go wrong.
        size_t from;
        // Decoding is all or nothing. C3 A9 is valid UTF-8 and kept, but C3 A9 FF is not, so each
        // of its three bytes becomes a two-byte character of its own.
        std::optional<std::string> text;
    } cases[] = {
        {"plain", concat({"+\x05Hello"}), 0, "Hello"},
        {"plus at the last byte of the window", concat({std::string(15, 'x'), "+\x02Hi"}), 0, "Hi"},
        {"plus just past the window", concat({std::string(16, 'x'), "+\x02Hi"}), 0, std::nullopt},
        {"window counted from the start", concat({std::string(20, 'x'), "+\x02Hi"}), 5, "Hi"},
        {"only the first plus is tried", concat({"+\x84+\x02Hi"}), 0, std::nullopt},
        {"two-byte length", concat({"+\x81", std::string_view("\x2C\x01", 2), std::string(300, 'a')}), 0,
         std::string(300, 'a')},
        {"length zero", concat({"+", std::string_view("\0", 1), "Hello"}), 0, std::nullopt},
        {"negative length", concat({"+\x83", std::string(8, '\xFF'), "Hello"}), 0, std::nullopt},
        {"length past the end", concat({"+\x06Hello"}), 0, std::nullopt},
        {"length that would overflow",
         concat({"+\x83", std::string_view("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8), "Hello"}), 0,
         std::nullopt},
        {"four-byte length past the end", concat({"+\x82", std::string(4, '\xFF'), "Hello"}), 0,
         std::nullopt},
        {"no plus", concat({"Hello"}), 0, std::nullopt},
        {"plus is the last byte", concat({"xx+"}), 0, std::nullopt},
        {"start at the end", concat({"+\x01a"}), 3, std::nullopt},
        {"start past the end", concat({"+\x01a"}), 99, std::nullopt},
        {"Latin-1 when not UTF-8", concat({"+\x01\xE9"}), 0, "\xC3\xA9"},
        {"UTF-8 kept", concat({"+\x02\xC3\xA9"}), 0, "\xC3\xA9"},
        {"mixed bytes read as Latin-1", concat({"+\x03\xC3\xA9\xFF"}), 0, "\xC3\x83\xC2\xA9\xC3\xBF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AttributedBody::readString(c.data, c.from), c.text) << c.what;
}

TEST(AttributedBodyTest, ExtractTextChoosesAmongCandidates) {
    // Does for Bytes what concat does for views, so that whole bodies can be laid end to end.
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Marker, plus, length and text make 8 + 1 + 1 + 5 = 15 bytes, and the padding brings them to
    // 16 and 17, the two sides of the size limit. The string is whole in both, so only the size
    // can explain the different answers.
    auto exactly16 = concat({"NSString+\x05Hello", "x"});
    auto exactly17 = concat({"NSString+\x05Hello", "xx"});
    // The two boundary rows mean something only while the sizes are right, so a miscount stops the
    // test here.
    ASSERT_EQ(exactly16.size(), 16u);
    // NSMutableString is tried before NSString wherever the two stand, so "Hello" wins over a
    // longer text that comes earlier under the other marker. Within one marker the longest
    // candidate wins, and the earlier of two equally long ones.
    struct Case {
        const char* what;
        Bytes data;
        // Sizes are compared after decoding: three 0xE9 bytes become six bytes of UTF-8 and beat
        // the four of "abcd". Names such as NSDictionary or kIMWhatever are set aside first, so
        // the short "Hi" beats them. When nothing else remains, the first of them is returned, not
        // the longest.
        std::optional<std::string> text;
    } cases[] = {
        {"a body of 16 bytes holds nothing", exactly16, std::nullopt},
        {"a body of 17 bytes is read", exactly17, "Hello"},
        {"the first marker with a candidate wins",
         join({body("NSString", "Much longer text"), body("NSMutableString", "Hello")}), "Hello"},
        {"the second marker when the first yields none",
         join({bytes("NSMutableString and nothing after it for a while"), body("NSString", "Hello")}),
         "Hello"},
        {"longest candidate", join({body("NSString", "Hi"), body("NSString", "Hello there")}), "Hello there"},
        {"first of equally long", join({body("NSString", "first"), body("NSString", "secnd")}), "first"},
        {"length counts UTF-8 bytes after Latin-1 decoding",
         join({body("NSString", "abcd"), body("NSString", "\xE9\xE9\xE9")}), "\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"attribute keys and class names are dropped",
         join({body("NSString", "__kIMMessagePartAttributeName"), body("NSString", "NSDictionary"),
               body("NSString", "kIMWhatever"), body("NSString", "Hi")}),
         "Hi"},
        {"a single dropped candidate is still the answer", body("NSString", "NSDictionary"), "NSDictionary"},
        {"the first of all dropped candidates",
         join({body("NSString", "NSNumber"), body("NSString", "__kIMLongerAttributeName")}), "NSNumber"},
        {"the prefix test is case-sensitive", join({body("NSString", "nsfoo"), body("NSString", "Hi")}),
         "nsfoo"},
        {"no marker", bytes("streamtyped with no class of interest at all"), std::nullopt},
        {"marker at the very end", concat({std::string(20, 'x'), "NSString"}), std::nullopt},
        {"placeholder text is returned raw", body("NSString", placeholder), placeholder},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AttributedBody::extractText(c.data), c.text) << c.what;
}

TEST(AttributedBodyTest, BestTextPrefersMeaningfulPlainText) {
    Bytes hello = body("NSString", "Hello");
    struct Case {
        const char* what;
        std::optional<std::string> text;
        Bytes body;
        // The result is cleaned whichever source it comes from, so a body of placeholders or
        // blanks gives nothing although extractText alone returns it raw. Plain text counts as
        // missing when cleaning leaves nothing of it, which is why an empty string also leads to
        // the body.
        std::optional<std::string> shown;
    } cases[] = {
        {"plain text with any body", "Hello", body("NSString", "Other"), "Hello"},
        {"plain text without body", "Hello", {}, "Hello"},
        {"placeholders and blanks fall through to the body", placeholder + " \n" + placeholder, hello,
         "Hello"},
        {"absent text uses the body", std::nullopt, hello, "Hello"},
        {"empty text uses the body", "", hello, "Hello"},
        {"no text, no body", std::nullopt, {}, std::nullopt},
        {"body text of placeholders only", std::nullopt, body("NSString", placeholder + placeholder),
         std::nullopt},
        {"body text of blanks only", std::nullopt, body("NSString", " \n\t"), std::nullopt},
        {"body text is trimmed", std::nullopt, body("NSString", placeholder + " Hi \n"), "Hi"},
        {"garbage body", std::nullopt, bytes("\x04\x0bstreamtyped garbage garbage"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AttributedBody::bestText(c.text, c.body), c.shown) << c.what;
}

namespace {

// The two expectations differ where cleaning matters: a lone placeholder is extracted but not
// shown. Absent in both means that no string can be read, except for LongMessage, whose fields are
// not compared and whose row keeps the table as long as the directory.
struct RealBlob {
    const char* name;
    std::optional<std::string> extracted; // what extractText finds
    std::optional<std::string> shown;     // what bestText shows without plain text
};

const std::string longMessageStart = "Sed nibh velit, sodales et facilisis ut";
const std::string longMessageEnd = "Curabitur consectetur cursus sem nec accumsan.";

// For bodies whose text has no placeholder and no blank at its ends, so that cleaning changes
// nothing.
RealBlob same(const char* name, const std::string& text) {
    return {name, text, text};
}

// Serves the body with 19 attachments, whose text is 19 placeholders of three bytes each, 57 bytes
// in all.
std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// Read off each file with xxd: the string after "NSString", "+" and its length.
const RealBlob realBlobs[] = {
    same("0123456789", "0123456789"),
    same("35123", "0123456789\nBold Italics Underline Strikethrough\xC2\xA0\xC2\xA0"
                  "Big Small Shake Nod Explode Ripple Bloom Jitter"),
    {"AppMessage", placeholder, std::nullopt},
    same("AppleMusicLyrics", "https://music.apple.com/us/lyrics/1329891623?ts=11.108&te=16.031&l=en"
                             "&tk=2.v1.VsuX9f%2BaT1PyrgMgIT7ANQ%3D%3D&itsct=sharing_msg_lyrics&itscg=50401"),
    same("Array", "A single ChatGPT instance takes 5MW of power to run"),
    {"Attachment",
     placeholder + "This is how the notes look to me fyi, in case it helps make sense of anything",
     "This is how the notes look to me fyi, in case it helps make sense of anything"},
    {"AttachmentI16", placeholder, std::nullopt},
    same("AttributedBodyTextOnly", "Noter test"),
    same("AttributedBodyTextOnly2", "Test 3"),
    {"Blank", std::nullopt, std::nullopt}, // a length of 0
    same("Code", "000123 is your security code. Don't share your code."),
    {"CustomReaction",
     "Reacted with a sticker to \xE2\x80\x9CLike I wonder if the stickers can be reactions \xE2\x80\x9D" +
         placeholder,
     "Reacted with a sticker to \xE2\x80\x9CLike I wonder if the stickers can be reactions \xE2\x80\x9D"},
    same("Date", "Hi. Right now or tomorrow?"),
    same("EditedWithFormatting", "Test"),
    same("Email", "asdfghjklq@gmail.com might work"),
    same("EmojiBoldUnderline", "\xF0\x9F\x85\xB1\xEF\xB8\x8F"
                               "Bold_Underline"),
    {"ExtraData", std::nullopt, std::nullopt}, // declares 157 bytes where a dozen follow
    same("Formatted", "Big small"),
    {"LongMessage", std::nullopt, std::nullopt}, // checked by its ends below
    {"Mention", "Test Dad ", "Test Dad"},
    {"MultiAttachment", repeated(placeholder, 19), std::nullopt},
    {"MultiPart", placeholder + "test 1" + placeholder + "test 2 " + placeholder + "test 3",
     "test 1test 2 test 3"},
    {"MultiPartWithDeleted",
     "From arbitrary byte stream:\r" + placeholder + "To native Rust data structures:\r",
     "From arbitrary byte stream:\rTo native Rust data structures:"},
    same("OverlappingFormat", "8:00 pm"),
    same("PhoneNumber", "What about 0000000000"),
    same("SingleLink",
         "https://www.ghacks.net/2020/01/23/lastpass-no-longer-listed-on-the-chrome-web-store/"),
    same("StyledLink", "https://github.com/ReagentX/imessage-exporter/discussions/553"),
    same("TextEffects", "Big small shake nod explode ripple bloom jitter"),
    same("TextStyles", "Bold underline italic strikethrough all four"),
    same("TextStylesMixed", "Underline normal jitter normal"),
    same("TextStylesSingleRange", "Everything"),
    {"Transcription", placeholder, std::nullopt},
    same("URL", "https://github.com/ReagentX/Logria"),
    same("URLMessage", "https://twitter.com/xxxxxxxxx/status/0000223300009216128"),
    same("WeirdText", "\xF0\x9D\x96\x8D\xF0\x9D\x96\x8A\xF0\x9D\x96\x91\xF0\x9D\x96\x91\xF0\x9D\x96\x94 "
                      "\xF0\x9D\x96\x9C\xF0\x9D\x96\x94\xF0\x9D\x96\x97\xF0\x9D\x96\x91\xF0\x9D\x96\x89"),
};

Bytes readBlob(const std::string& name) {
    std::string data = test::readWholeFile(realBlobPath(name));
    return {data.begin(), data.end()};
}

} // namespace

TEST(AttributedBodyTest, RealBodiesGiveTheirText) {
    if (!realBlobsPresent())
        GTEST_SKIP() << "the real attributed bodies under ../shared/fixtures/real/typedstream are absent";
    size_t files = 0;
    // Adds one for a regular file and zero for anything else, such as a subdirectory.
    for (const auto& entry : std::filesystem::directory_iterator(realBlobPath("")))
        files += entry.is_regular_file();
    // A new file without a row and a row without its file both make the counts differ, so table
    // and directory have to be changed together.
    EXPECT_EQ(files, std::size(realBlobs)) << "a real body without an expected text";

    for (const auto& blob : realBlobs) {
        if (std::string_view(blob.name) == "LongMessage")
            continue;
        Bytes data = readBlob(blob.name);
        EXPECT_EQ(AttributedBody::extractText(data), blob.extracted) << blob.name;
        EXPECT_EQ(AttributedBody::bestText(std::nullopt, data), blob.shown) << blob.name;
        EXPECT_EQ(AttributedBody::bestText("Plain", data), "Plain") << blob.name;
    }

    // Its length needs the two-byte tag: 0x0937 bytes.
    auto longText = AttributedBody::extractText(readBlob("LongMessage"));
    // The checks below dereference the text, so the test has to stop here when there is none.
    ASSERT_TRUE(longText);
    // 0x0937 is 2359, stored low byte first as 0x81, 0x37, 0x09.
    EXPECT_EQ(longText->size(), 0x0937u);
    EXPECT_TRUE(longText->starts_with(longMessageStart));
    EXPECT_TRUE(longText->ends_with(longMessageEnd));
}

// Every real body cut at every length: absent until the whole string is there, then the string, and never
// a read past the cut (each cut is its own allocation, so the address sanitizer sees any over-read).
TEST(AttributedBodyTest, TruncatedRealBodiesGiveAbsentTextUntilTheirStringIsWhole) {
    if (!realBlobsPresent())
        GTEST_SKIP() << "the real attributed bodies under ../shared/fixtures/real/typedstream are absent";
    for (const auto& blob : realBlobs) {
        Bytes whole = readBlob(blob.name);
        auto full = AttributedBody::extractText(whole);
        size_t needed = whole.size() + 1; // never present when the whole body yields nothing
        if (full) {
            // Each of these bodies holds its string once, right after the only "NSString".
            auto marker = bytes("NSString");
            auto at = std::search(whole.begin(), whole.end(), marker.begin(), marker.end());
            auto text = bytes(std::string_view(*full));
            // Searching from the marker on keeps an earlier run of the same bytes from being taken
            // for the text, which matters for short ones such as "Test".
            auto start = std::search(at, whole.end(), text.begin(), text.end());
            if (start == whole.end()) { // a Latin-1 decoded text is not in the file as it is
                ADD_FAILURE() << blob.name;
                continue;
            }
            // The offset just past the last byte of the text, which is the smallest cut that holds
            // it whole. For a text of 6 bytes at offset 40 this is 46: at 45 the declared length
            // runs past the end and nothing may come back, not even a shortened text.
            needed = static_cast<size_t>(start - whole.begin()) + text.size();
        }
        // Runs up to the size itself, so the last round reads the uncut body.
        for (size_t cut = 0; cut <= whole.size(); ++cut) {
            Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            auto got = AttributedBody::extractText(part);
            EXPECT_EQ(got, cut < needed ? std::nullopt : full) << blob.name << " cut at " << cut;
            // The answer is not compared; the call is made for the reads it does on the cut body.
            AttributedBody::bestText(std::nullopt, part);
        }
    }
}

TEST(AttributedBodyTest, GarbageBodiesNeverYieldInvalidText) {
    // A fixed seed makes each run draw the same bytes, so a failure can be repeated.
    std::mt19937 random(20240601);
    std::vector<Bytes> bodies;
    // 16 and 17 lie on the two sides of extractText's size limit, and 0 covers a vector without
    // any storage to read.
    for (size_t size : {0, 1, 16, 17, 18, 31, 64, 257, 4096}) {
        // Random bytes, then bytes drawn mostly from the ones the scanner acts on.
        Bytes noise(size), dense(size);
        // 0x81 to 0x83 are the length tags, 0x84 is the first byte that is no length, and 0x80 is
        // the largest that stands for itself.
        const uint8_t interesting[] = {'+', 'N', 'S', 0x81, 0x82, 0x83, 0x84, 0xFF, 0x00, 0x7F, 0x80};
        for (size_t i = 0; i < size; ++i) {
            noise[i] = static_cast<uint8_t>(random());
            dense[i] = interesting[random() % std::size(interesting)];
        }
        bodies.push_back(noise);
        bodies.push_back(dense);
        // The parentheses matter: with braces this would be a list of two bytes instead of `size`
        // plus signs.
        bodies.push_back(Bytes(size, '+'));
    }
    // The tags need 2, 4 and 8 bytes, so smaller values of `keep` leave the length incomplete.
    // From there on it is complete but impossible: 0xFFFF and 0xFFFFFFFF run past the end, and
    // eight 0xFF mean -1.
    for (std::string_view tag : {"\x81", "\x82", "\x83"}) {
        // A length tag whose bytes are cut off by the end of the body.
        for (size_t keep = 0; keep < 9; ++keep)
            bodies.push_back(concat({"\x04\x0bstreamtypedNSString+", tag, std::string(keep, '\xFF')}));
    }
    Bytes repeated;
    for (int i = 0; i < 200; ++i) {
        // Even rounds use NSMutableString and odd ones NSString; each third round, from 0 on,
        // carries a placeholder and the others a Latin-1 byte. That gives both markers many
        // candidates, of three bytes and of two once decoded.
        Bytes one = body(i % 2 ? "NSString" : "NSMutableString", i % 3 ? "\xE9" : placeholder);
        repeated.insert(repeated.end(), one.begin(), one.end());
    }
    bodies.push_back(repeated);

    for (const auto& b : bodies) {
        Bytes exact(b); // its own allocation, so an over-read is caught
        // Absence is a valid answer for noise, so only a text that is present is checked. It may
        // not be empty, since a length of zero counts as no string, and it has to be UTF-8 even
        // where the body's bytes were not.
        if (auto text = AttributedBody::extractText(exact)) {
            EXPECT_FALSE(text->empty());
            EXPECT_TRUE(UTF8::isValid(*text));
        }
        if (auto text = AttributedBody::bestText(std::nullopt, exact)) {
            EXPECT_TRUE(UTF8::isValid(*text));
        }
    }
}

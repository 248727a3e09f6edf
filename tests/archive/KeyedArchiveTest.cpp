/*
 * Builds keyed archives, reads them back and checks both what each accessor returns and how bad
 * input ends. The builder hands out references, which are indexes into the archive's object table
 * and may point anywhere, so a test can tie loops or leave references dangling before it
 * serializes everything from a chosen root. Input that is no keyed archive is refused as a whole;
 * inside a readable one, a broken reference merely reads as an absent value. A recursive walk
 * shows that reading ends. The closing tests also use real files and skip without them.
 */
#include "archive/KeyedArchive.h"

#include "MessagesFixture.h"
#include "archive/PropertyList.h"
#include "sample/KeyedArchiveBuilder.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

using Builder = sample::KeyedArchiveBuilder;
using Value = KeyedArchive::Value;
using Kind = Value::Kind;
using Bytes = std::vector<uint8_t>;

enum class Encoding { binary, xml };

// Encoding leaves the builder unchanged, so one archive can be written in both forms, as the
// truncation test does.
Bytes encode(const Builder& archive, Builder::Ref root, Encoding encoding) {
    return encoding == Encoding::binary ? archive.binary(root) : archive.xml(root);
}

// Takes the view's full length, so embedded zero bytes are kept and no terminator is added.
Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Visits everything reachable from a value, as a careless reader of untrusted archives would; the
// archive's own limits must keep it finite.
size_t walk(const Value& value, int depth = 0) {
    // An absent value counts as zero, so a positive result proves that the starting value was
    // present. The depth bound is the walk's own stop, apart from the limits inside the archive.
    if (!value.present() || depth > 80)
        return 0;
    // Counts the value itself. The accessors that follow are called whatever the value's kind,
    // because asking for the wrong kind must be harmless, and their results are dropped.
    size_t seen = 1;
    (void)value.className();
    (void)value.string();
    (void)value.integer();
    (void)value.real();
    (void)value.boolean();
    // The mask adds nothing to the count; the point is to touch the first byte, so that a range
    // pointing at bad memory shows up.
    if (auto bytes = value.data(); bytes && !bytes->empty())
        seen += (*bytes)[0] & 0;
    (void)value.date();
    (void)value.url();
    for (const auto& element : value.elements())
        seen += walk(element, depth + 1);
    for (const auto& [key, element] : value.entries())
        seen += walk(key, depth + 1) + walk(element, depth + 1);
    // Members are looked up by name, so the walk tries the names that these tests and the link
    // payloads use, including those that form loops.
    for (const char* key : {"next", "other", "NS.string", "NS.base", "root", "richLinkMetadata", "metadata"})
        seen += walk(value.member(key), depth + 1);
    return seen;
}

class KeyedArchiveEncodingTest : public ::testing::TestWithParam<Encoding> {};

// XML writes each reference as {"CF$UID": n}, which libplist hands back as a dictionary, not a UID.
INSTANTIATE_TEST_SUITE_P(BothEncodings, KeyedArchiveEncodingTest,
                         ::testing::Values(Encoding::binary, Encoding::xml),
                         [](const auto& info) { return info.param == Encoding::binary ? "binary" : "xml"; });

TEST_P(KeyedArchiveEncodingTest, ReadsFoundationValuesAndGenericObjectsThroughReferences) {
    Builder a;
    Bytes blob{0x00, 0xFF, 0x10};
    auto base = a.url("https://example.com/dir/page.html");
    // Ref{0} points at the table's $null entry and so stands for nil.
    auto list = a.array({a.string("one"), a.integer(-7), Builder::Ref{0}});
    auto dict = a.dictionary({{a.string("k1"), a.string("v1")}, {a.mutableString("k2"), a.integer(2)}});
    auto when = a.object("NSDate", {{"NS.time", 86400.5}});
    // Strings, data, URLs and collections are stored as references to other table entries, while
    // the integer, boolean and real lie directly in the object. Both ways must read alike through
    // member.
    auto root = a.object("LPSomethingNew", {{"text", a.string("caf\xC3\xA9")},
                                            {"mutable", a.mutableString("grown")},
                                            {"inline", int64_t{-42}},
                                            {"flag", true},
                                            {"ratio", 0.25},
                                            {"blob", a.data(blob)},
                                            {"absolute", a.url("https://example.org/x")},
                                            {"relative", a.url("../other?q=1#top", base)},
                                            {"list", list},
                                            {"dict", dict},
                                            {"when", when},
                                            {"nothing", Builder::Ref{0}}});
    auto archive = KeyedArchive::read(encode(a, root, GetParam()));
    ASSERT_TRUE(archive);
    Value top = archive->top("root");
    EXPECT_EQ(top.kind(), Kind::object);
    EXPECT_EQ(top.className(), "LPSomethingNew");

    EXPECT_EQ(top.member("text").string(), "caf\xC3\xA9");
    // A mutable string is an object of its own in the archive, yet it reads as a plain string and
    // keeps its class name.
    EXPECT_EQ(top.member("mutable").kind(), Kind::string);
    EXPECT_EQ(top.member("mutable").className(), "NSMutableString");
    EXPECT_EQ(top.member("mutable").string(), "grown");
    EXPECT_EQ(top.member("inline").integer(), -42);
    EXPECT_EQ(top.member("flag").boolean(), true);
    EXPECT_EQ(top.member("ratio").real(), 0.25);
    auto bytes = top.member("blob").data();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), blob);
    EXPECT_EQ(top.member("absolute").url(), "https://example.org/x");
    // The base path is /dir/page.html: the last segment is dropped, ".." climbs out of /dir/, and
    // "other?q=1#top" lands at the root of the host.
    EXPECT_EQ(top.member("relative").url(), "https://example.com/other?q=1#top");
    EXPECT_EQ(top.member("when").date(), 86400.5);

    auto elements = top.member("list").elements();
    // The nil keeps its place, so the size is three and later positions do not shift.
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0].string(), "one");
    EXPECT_EQ(elements[1].integer(), -7);
    EXPECT_FALSE(elements[2].present()) << "a reference to $null is absent";

    EXPECT_EQ(top.member("dict").kind(), Kind::dictionary);
    EXPECT_EQ(top.member("dict").entry("k1").string(), "v1");
    EXPECT_EQ(top.member("dict").entry("k2").integer(), 2) << "a mutable-string key matches as text";
    EXPECT_FALSE(top.member("dict").entry("k3").present());

    EXPECT_FALSE(top.member("nothing").present());
    EXPECT_FALSE(top.member("never-written").present());
    EXPECT_EQ(top.member("text").integer(), std::nullopt) << "values are read only as what they are";
    EXPECT_EQ(top.member("inline").string(), std::nullopt);
    // The object has URL members but is not a URL itself, so nothing is returned.
    EXPECT_EQ(top.url(), std::nullopt);
}

TEST(KeyedArchiveURL, RelativeStringsAreResolvedAgainstTheirBase) {
    struct Case {
        std::string base, relative, expected;
    };
    // The rows follow the usual URL rules. Surplus ".." segments stop at the root, so
    // "../../../../g" gives /g. "?y" replaces the base's query, whereas "#s" and the empty string
    // keep it. A base without a path gains the slash before "g", and a string with its own scheme
    // ignores the base.
    std::vector<Case> cases{
        {"https://a.example/b/c/d?q", "g", "https://a.example/b/c/g"},
        {"https://a.example/b/c/d?q", "./g/", "https://a.example/b/c/g/"},
        {"https://a.example/b/c/d?q", "../../g", "https://a.example/g"},
        {"https://a.example/b/c/d?q", "../../../../g", "https://a.example/g"},
        {"https://a.example/b/c/d?q", "/g", "https://a.example/g"},
        {"https://a.example/b/c/d?q", "//other.example/g", "https://other.example/g"},
        {"https://a.example/b/c/d?q", "?y", "https://a.example/b/c/d?y"},
        {"https://a.example/b/c/d?q", "#s", "https://a.example/b/c/d?q#s"},
        {"https://a.example/b/c/d?q", "", "https://a.example/b/c/d?q"},
        {"https://a.example", "g", "https://a.example/g"},
        {"https://a.example/b/c/d?q", "mailto:x@y.example", "mailto:x@y.example"},
    };
    for (const auto& c : cases) {
        Builder a;
        // The inner URL is built without a base, so resolution takes exactly one step.
        auto root = a.url(c.relative, a.url(c.base));
        auto archive = KeyedArchive::read(a.binary(root));
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->top("root").url(), c.expected) << c.base << " + " << c.relative;
    }
}

TEST(KeyedArchiveBadInput, AnythingButAKeyedArchiveIsRefused) {
    Builder plain;
    // The inputs range from no bytes at all to property lists that parse but lack the expected
    // shape. The last one is given with an explicit length because it contains zero bytes, at
    // which a plain literal would be cut short.
    std::vector<std::pair<std::string, Bytes>> cases{
        {"empty", {}},
        {"text", bytesOf("hello, world")},
        {"binary magic only", bytesOf("bplist00")},
        {"XML that is not a plist", bytesOf("<?xml version=\"1.0\"?><html></html>")},
        {"a plist array", bytesOf("<plist version=\"1.0\"><array><string>$top</string></array></plist>")},
        {"a dictionary without $objects",
         bytesOf("<plist version=\"1.0\"><dict><key>$top</key><dict/></dict></plist>")},
        {"$objects that is not an array",
         bytesOf("<plist "
                 "version=\"1.0\"><dict><key>$top</key><dict/><key>$objects</key><string/></dict></plist>")},
        {"a binary trailer whose offset table lies near the end of 64 bits",
         bytesOf(
             std::string_view("\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x64\x02\x03\x04\x5e\x67\x72\x6f\x75\x70"
                              "\x50\x68\x6f\x74\x6f"
                              "\x47\x75\x69\x64\x5f\x10\x10\x73\x68\x6f\x75\x6c\x64\x46\x6f\x72\x63\x65\x54"
                              "\x6f\x53\x4d\x53\x55"
                              "\x41\x42\x2d\x43\x44\x08\x08\x0d\x1c\x2f\x34\x00\x00\x00\x00\x00\x00\x01\x01"
                              "\x00\x00\x00\x00\x00"
                              "\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff",
                              91))},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(KeyedArchive::read(bytes)) << name;
}

TEST(KeyedArchiveBadInput, BrokenReferencesReadAsAbsent) {
    Builder a;
    auto rootName = a.string("x");
    // Each loop is made in two steps: the object is created first to obtain its reference, and the
    // member pointing back is set afterwards.
    auto self = a.object("Loop", {});
    a.set(self, "next", self);
    auto first = a.object("Pair", {});
    auto second = a.object("Pair", {{"next", first}});
    a.set(first, "next", second);
    auto urlLoop = a.object("NSURL", {{"NS.relative", a.string("page")}});
    a.set(urlLoop, "NS.base", urlLoop);
    auto stringLoop = a.object("NSMutableString", {});
    a.set(stringLoop, "NS.string", stringLoop);
    // UINT64_MAX is tried besides a merely large index because arithmetic on it could wrap round
    // to a small one.
    auto holder = a.object("Holder", {{"outOfRange", Builder::Ref{100000}},
                                      {"huge", Builder::Ref{UINT64_MAX}},
                                      {"self", self},
                                      {"pair", first},
                                      {"urlLoop", urlLoop},
                                      {"stringLoop", stringLoop},
                                      {"classIsNotAClass", Builder::Ref{rootName.index}}});
    auto archive = KeyedArchive::read(a.binary(holder));
    ASSERT_TRUE(archive);
    Value top = archive->top("root");
    EXPECT_FALSE(top.member("outOfRange").present());
    EXPECT_FALSE(top.member("huge").present());
    EXPECT_TRUE(top.member("self").present());
    EXPECT_FALSE(top.member("self").member("next").present()) << "a reference back to itself";
    EXPECT_TRUE(top.member("pair").member("next").present());
    // From first, "next" leads to second, which is present; its "next" would lead back to first,
    // already on the path, so it reads as absent.
    EXPECT_FALSE(top.member("pair").member("next").member("next").present()) << "a two-object cycle";
    EXPECT_EQ(top.member("urlLoop").url(), "page") << "a base that leads back is left out";
    // The text of this string is the string itself, so there is none to return.
    EXPECT_EQ(top.member("stringLoop").string(), std::nullopt);
    // The walk passes through all the loops tied above and still has to come back.
    EXPECT_GT(walk(top), 0u);

    // These roots are $null, an index past the end of the table, and a string. The archive itself
    // stays readable each time; only its root fails to be an object.
    for (uint64_t root : {uint64_t{0}, uint64_t{999}, rootName.index}) {
        auto other = KeyedArchive::read(a.binary(Builder::Ref{root}));
        ASSERT_TRUE(other);
        EXPECT_NE(other->top("root").kind(), Kind::object) << root;
    }
    EXPECT_FALSE(archive->top("missing").present());
}

TEST(KeyedArchiveBadInput, ALongChainOfReferencesStopsAtTheDepthLimit) {
    Builder a;
    auto next = a.string("end");
    // Built from the far end: each link points at the one made before it, so the last one made is
    // the root with 1000 links below it.
    for (int i = 0; i < 1000; ++i)
        next = a.object("Link", {{"next", next}});
    auto archive = KeyedArchive::read(a.binary(next));
    ASSERT_TRUE(archive);
    Value value = archive->top("root");
    size_t hops = 0;
    while (value.member("next").present()) {
        value = value.member("next");
        ++hops;
    }
    // The root takes up the first level, so a limit of n levels leaves n - 1 hops. The chain has
    // to be longer than the limit for this to show the limit and not the chain's end.
    EXPECT_EQ(hops, Value::maxDepth - 1);
}

TEST(KeyedArchiveBadInput, EveryTruncationOfAnArchiveIsReadWithoutFault) {
    Builder a;
    auto root = a.object(
        "RichLink", {{"richLinkMetadata", a.object("LPLinkMetadata", {{"URL", a.url("https://example.com/")},
                                                                      {"title", a.mutableString("Title")},
                                                                      {"list", a.array({a.integer(1)})}})}});
    for (Encoding encoding : {Encoding::binary, Encoding::xml}) {
        Bytes whole = encode(a, root, encoding);
        // Runs from the empty input up to one byte short of the whole.
        for (size_t size = 0; size < whole.size(); ++size) {
            // A heap copy of exactly this size, so that the sanitizers see any read past its end.
            auto prefix = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
            std::copy(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size), prefix.get());
            // The span carries the real size, so the empty prefix has length zero although one
            // byte is allocated for it.
            std::span<const uint8_t> bytes(prefix.get(), size);
            // A prefix may be refused or still be readable. Either is accepted, since the test
            // only asks that reading and walking it cause no fault.
            if (auto archive = KeyedArchive::read(bytes))
                walk(archive->top("root"));
            (void)PropertyList::topLevelString(bytes, "$archiver");
        }
    }
}

TEST(KeyedArchiveRealFiles, LinkPayloadsWrittenByMessagesAreRead) {
    auto fixtures = test::realFixturesDirectory();
    if (!fixtures)
        GTEST_SKIP() << "../shared/fixtures is not beside the source tree";
    auto twitter = test::readWholeFile(*fixtures + "/real/url_message/Twitter.plist");
    auto archive = KeyedArchive::read(bytesOf(twitter));
    ASSERT_TRUE(archive);
    Value root = archive->top("root");
    EXPECT_EQ(root.className(), "RichLink");
    Value metadata = root.member("richLinkMetadata");
    EXPECT_EQ(metadata.className(), "LPLinkMetadata");
    EXPECT_EQ(metadata.member("URL").url(), "https://twitter.com/rxcs/status/1175874352946077696");
    // The image holds an index here instead of picture data, and so do the alternate images below.
    EXPECT_EQ(metadata.member("image").member("richLinkImageAttachmentSubstituteIndex").integer(), 1);
    auto alternates = metadata.member("alternateImages").elements();
    ASSERT_EQ(alternates.size(), 2u);
    EXPECT_EQ(alternates[1].member("richLinkImageAttachmentSubstituteIndex").integer(), 3);

    // Every entry in the directory has to be a readable archive, so a stray file placed there
    // fails the test. A count above 1 means that something beyond the root was reached.
    for (const auto& entry : std::filesystem::directory_iterator(*fixtures + "/real/url_message")) {
        auto bytes = bytesOf(test::readWholeFile(entry.path().string()));
        auto each = KeyedArchive::read(bytes);
        ASSERT_TRUE(each) << entry.path();
        EXPECT_GT(walk(each->top("root")), 1u) << entry.path();
    }
}

TEST(PropertyListStrings, ReadTopLevelTextOfDictionariesOnly) {
    auto xml = [](std::string body) { return bytesOf("<plist version=\"1.0\">" + body + "</plist>"); };
    EXPECT_EQ(PropertyList::topLevelString(xml("<dict><key>k</key><string>v</string></dict>"), "k"), "v");
    // An empty string is a value and differs from nullopt, which stands for a missing key, a value
    // that is not text, or input that is no dictionary.
    EXPECT_EQ(PropertyList::topLevelString(xml("<dict><key>k</key><string></string></dict>"), "k"), "");
    EXPECT_EQ(PropertyList::topLevelString(xml("<dict><key>k</key><integer>1</integer></dict>"), "k"),
              std::nullopt);
    EXPECT_EQ(PropertyList::topLevelString(xml("<dict><key>j</key><string>v</string></dict>"), "k"),
              std::nullopt);
    EXPECT_EQ(PropertyList::topLevelString(xml("<array><string>k</string></array>"), "k"), std::nullopt);
    EXPECT_EQ(PropertyList::topLevelString(bytesOf("k=v"), "k"), std::nullopt);
    EXPECT_EQ(PropertyList::topLevelString({}, "k"), std::nullopt);

    // The checks above need no files and have already run when the test is skipped here.
    auto fixtures = test::realFixturesDirectory();
    if (!fixtures)
        GTEST_SKIP() << "../shared/fixtures is not beside the source tree";
    auto properties = bytesOf(test::readWholeFile(*fixtures + "/real/chat_properties/ChatProp1.plist"));
    EXPECT_EQ(PropertyList::topLevelString(properties, "lastSeenMessageGuid"),
              "FF0615B9-C4AF-4BD8-B9A8-1B5F9351033F");
    // In a real file too, a key without a text value gives nullopt and not an empty string.
    EXPECT_EQ(PropertyList::topLevelString(properties, "groupPhotoGuid"), std::nullopt);
}

} // namespace
} // namespace quorvel

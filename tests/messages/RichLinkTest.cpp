/*
 * Follows link previews from archived payload to finished message: parsing the payload into raw
 * fields, choosing attachments by index, resolving both into a preview, and reading the result
 * through a database query. Payloads are mostly built in code, in binary and XML form. Two tests
 * use recorded files instead and skip themselves when these are not present. Input that cannot be
 * read as a link has to give no preview rather than an error.
 */
#include "messages/RichLink.h"

#include "MessagesFixture.h"
#include "sample/KeyedArchiveBuilder.h"
#include "sample/RichLinkPayload.h"
#include "support/ResultValue.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using sample::RichLinkPayload;
using Bytes = std::vector<uint8_t>;

// Copies the characters unchanged and adds no terminating zero, so the payload is as long as the
// text.
Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Sets just the three fields that picking depends on. The size defaults to 1 for tests in which it
// does not matter.
Attachment attachment(int64_t id, std::optional<std::string> mimeType, int64_t totalBytes = 1) {
    return Attachment{.id = id, .mimeType = std::move(mimeType), .totalBytes = totalBytes};
}

TEST(RichLinkParse, ReadsThePreviewAsMessagesArchivesIt) {
    // The name is printed when a case fails. An expected nullopt means that the payload gives no
    // preview at all, which is different from a preview with few fields.
    struct Case {
        std::string name;
        RichLinkPayload payload;
        std::optional<RichLink::Raw> expected;
    };
    // The cases fix the rules of parsing. The original URL stands in when there is no other, and
    // is kept separately only if it differs. Texts are trimmed, also of blanks outside ASCII, and
    // one with nothing left counts as absent. Without a URL there is no preview, even if a title
    // and a picture index are present.
    std::vector<Case> cases{
        {"wrapped metadata with a trimmed title and picture positions",
         {.url = "https://example.com/a",
          .title = " \n Example\t\n",
          .summary = "About it",
          .itemType = "article",
          .imageIndex = 0,
          .iconIndex = 1},
         RichLink::Raw{.url = "https://example.com/a",
                       .title = "Example",
                       .summary = "About it",
                       .itemType = "article",
                       .imageIndex = 0,
                       .iconIndex = 1}},
        {"the metadata object as the root",
         {.url = "https://example.com/b", .title = "B", .wrapped = false},
         RichLink::Raw{.url = "https://example.com/b", .title = "B"}},
        {"only an original URL",
         {.originalUrl = "https://example.com/o"},
         RichLink::Raw{.url = "https://example.com/o"}},
        {"an original URL that differs",
         {.url = "https://example.com/final", .originalUrl = "http://short.example/x"},
         RichLink::Raw{.url = "https://example.com/final", .originalUrl = "http://short.example/x"}},
        {"an original URL equal to the URL",
         {.url = "https://example.com/same", .originalUrl = "https://example.com/same"},
         RichLink::Raw{.url = "https://example.com/same"}},
        {"texts of only blanks and line breaks",
         {.url = "https://example.com/c",
          .title = " \r\n\t ",
          .summary = "\xC2\xA0\xE2\x80\xA8",
          .itemType = ""},
         RichLink::Raw{.url = "https://example.com/c"}},
        {"URLs stored as plain strings",
         {.url = "not even a url", .plainURLs = true},
         RichLink::Raw{.url = "not even a url"}},
        {"no URL at all", {.title = "Not a link", .imageIndex = 0}, std::nullopt},
    };
    // Each payload is written in both property list encodings, which must parse to the same
    // result.
    for (const auto& c : cases) {
        EXPECT_EQ(RichLink::parse(c.payload.binary()), c.expected) << c.name;
        EXPECT_EQ(RichLink::parse(c.payload.xml()), c.expected) << c.name << " (XML)";
    }
}

TEST(RichLinkParse, PayloadsThatAreNoLinkArchiveGiveNoPreview) {
    sample::KeyedArchiveBuilder a;
    auto text = a.string("https://example.com");
    auto url = a.url("https://example.com");
    // The object has to exist before it can be entered as its own metadata. Parsing must end here
    // instead of following the reference round and round.
    auto loop = a.object("RichLink", {});
    a.set(loop, "richLinkMetadata", loop);
    // The cases go from bytes that are no property list to archives that are well formed but have
    // a root of the wrong kind or one that points to no object.
    std::vector<std::pair<std::string, Bytes>> cases{
        {"empty", {}},
        {"not a property list", bytesOf("https://example.com")},
        {"a root that is a string", a.binary(text)},
        {"a root that is a URL", a.binary(url)},
        {"a root reference out of range", a.binary({77})},
        {"a metadata reference back to its owner", a.binary(loop)},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_EQ(RichLink::parse(bytes), std::nullopt) << name;
}

TEST(RichLinkParse, RealPayloadsGiveTheirPreviews) {
    auto fixtures = test::realFixturesDirectory();
    if (!fixtures)
        GTEST_SKIP() << "../shared/fixtures is not beside the source tree";
    // Dereferences the directory, which is only valid after the check above has skipped the test
    // when there is none.
    auto parse = [&](const std::string& name) {
        return RichLink::parse(bytesOf(test::readWholeFile(*fixtures + "/real/url_message/" + name)));
    };
    // The two URLs differ only in the closing slash. That is enough for the original to be kept,
    // so they are compared as text and not as equivalent addresses.
    EXPECT_EQ(parse("URL.plist"), (RichLink::Raw{.url = "https://chrissardegna.com/",
                                                 .originalUrl = "https://chrissardegna.com",
                                                 .title = "Christopher Sardegna",
                                                 .iconIndex = 0}));
    EXPECT_EQ(parse("Twitter.plist"),
              (RichLink::Raw{.url = "https://twitter.com/rxcs/status/1175874352946077696",
                             .title = "Christopher Sardegna on Twitter",
                             .summary = "\xE2\x80\x9CHello Twitter, meet Bella\xE2\x80\x9D",
                             .itemType = "article",
                             .imageIndex = 1,
                             .iconIndex = 0}));
    // The part after the # belongs to the URL and has to survive parsing. The payload offers
    // nothing else, so the other fields stay empty.
    EXPECT_EQ(
        parse("Reminder.plist"),
        (RichLink::Raw{.url = "https://www.icloud.com/reminders/ZmFrZXVybF9mb3JfcmVtaW5kZXI#TestList"}));
    // A sharing wrapper keeps its metadata under "metadata", which is not a key a preview reads.
    EXPECT_EQ(parse("MetadataURL.plist"), std::nullopt);
}

TEST(RichLinkPick, ThePictureAtTheIndexElseTheLargestPicture) {
    // Ids 10, 12 and 14 are pictures; the type is compared without regard to case. Id 11 is the
    // largest but is a PDF, and 13 has no type, so neither qualifies. Ids 12 and 14 tie at 20
    // bytes, and the earlier one wins.
    std::vector<Attachment> mixed{attachment(10, "image/jpeg", 10), attachment(11, "application/pdf", 99),
                                  attachment(12, "IMAGE/PNG", 20), attachment(13, std::nullopt, 50),
                                  attachment(14, "image/gif", 20)};
    struct Case {
        std::optional<int64_t> index;
        bool fallBack;
        std::optional<int64_t> expected;
    };
    // The index is a position in the list, not an attachment id. If it is missing, out of range or
    // leads to something that is no picture, the fallback decides between the largest picture and
    // nothing: position 1 is the PDF, which gives 12 with fallback and no result without. The
    // extreme values check that the range is tested before the index is used.
    std::vector<Case> cases{
        {0, true, 10},
        {2, false, 12},
        {1, true, 12},
        {1, false, std::nullopt},
        {3, true, 12},
        {-1, true, 12},
        {5, true, 12},
        {INT64_MAX, false, std::nullopt},
        {std::nullopt, true, 12},
        {std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RichLink::pick(c.index, mixed, c.fallBack), c.expected)
            << (c.index ? std::to_string(*c.index) : "none") << (c.fallBack ? " with fallback" : "");

    // The fallback has nothing to choose from here, neither without a picture in the list nor
    // without a list entry, so the result stays empty.
    std::vector<Attachment> noPictures{attachment(20, "application/pdf"), attachment(21, "video/mp4")};
    EXPECT_EQ(RichLink::pick(0, noPictures, true), std::nullopt);
    EXPECT_EQ(RichLink::pick(0, {}, true), std::nullopt);
}

TEST(RichLinkResolve, TheImageFallsBackToALargerPictureButTheIconNever) {
    // Both indices point at the PDF. The image falls back to id 3, the larger of the two pictures
    // at 20 bytes, while the icon is left out, so the expected preview names no icon.
    RichLink::Raw raw{.url = "https://example.com", .title = "T", .imageIndex = 1, .iconIndex = 1};
    std::vector<Attachment> attachments{attachment(1, "image/jpeg", 10), attachment(2, "application/pdf", 5),
                                        attachment(3, "image/jpeg", 20)};
    EXPECT_EQ(RichLink::resolve(raw, attachments),
              (LinkPreview{.url = "https://example.com", .title = "T", .imageAttachmentId = 3}));
    // Position 0 is a picture, so the icon is now found directly and has id 1.
    raw.iconIndex = 0;
    EXPECT_EQ(RichLink::resolve(raw, attachments).iconAttachmentId, 1);
}

TEST(RichLinkQuery, MessagesCarryTheirPreviewResolvedAgainstTheirAttachments) {
    test::MessagesFixture fx;
    int64_t chat = fx.addChat("c");
    auto& w = fx.writer();
    // The payload refers to attachments by position, so the order in which they are added below
    // matters: image index 0 will be the JPEG and icon index 1 the PDF, which cannot serve as an
    // icon.
    int64_t link = w.addMessage({.text = "https://example.com/post",
                                 .date = fx.at(1700000000),
                                 .balloonBundleId = "com.apple.messages.URLBalloonProvider",
                                 .payloadData = RichLinkPayload{.url = "https://example.com/post",
                                                                .title = "Post",
                                                                .imageIndex = 0,
                                                                .iconIndex = 1}
                                                    .binary(),
                                 .chats = {chat}});
    int64_t image = w.addAttachment(link, {.filename = "~/a/preview.jpeg", .mimeType = "image/jpeg"});
    w.addAttachment(link, {.filename = "~/a/file.pdf", .mimeType = "application/pdf"});
    // A payload that cannot be parsed must not make the query fail or drop the message; it is
    // returned without a preview.
    int64_t broken = w.addMessage(
        {.text = "x", .date = fx.at(1700000001), .payloadData = bytesOf("garbage"), .chats = {chat}});
    auto list = test::must(fx.openDatabase()->messages({.chatGuid = std::string("c"), .limit = 10}));
    ASSERT_EQ(list.size(), 2u);
    // The link message comes first because a page lists older messages first. Its preview holds
    // the real attachment id instead of the position from the payload.
    EXPECT_EQ(list[0].linkPreview,
              (LinkPreview{.url = "https://example.com/post", .title = "Post", .imageAttachmentId = image}));
    EXPECT_EQ(list[1].id, broken);
    EXPECT_EQ(list[1].linkPreview, std::nullopt);
}

TEST(RichLinkQuery, TheRealMacOS15PayloadBecomesAPreview) {
    auto fixtures = test::realFixturesDirectory();
    if (!fixtures)
        GTEST_SKIP() << "../shared/fixtures is not beside the source tree";
    test::MessagesFixture fx;
    // Read through a snapshot, so that nothing is ever written beside the real file.
    ASSERT_TRUE(fx.config().mutate([](Config::Settings& s) { s.useSnapshot = true; }));
    // Built directly instead of through the fixture, since the database lies outside the fixture's
    // home. The snapshot setting above has to be in place before it is read.
    ChatDatabase db(*fixtures + "/real/macos15-chat.db", fx.home(), fx.config(), fx.supportDirectory());
    auto list = test::must(db.messages({.limit = 10}));
    // Looked up by id, so the test does not depend on the message's place in the page. The
    // assertion that follows has to come before the iterator is dereferenced.
    auto it = std::find_if(list.begin(), list.end(), [](const Message& m) { return m.id == 123445; });
    ASSERT_NE(it, list.end());
    std::string url = "https://www.ghacks.net/2020/01/23/lastpass-no-longer-listed-on-the-chrome-web-store/";
    // Neither an image nor an icon id is expected, so the preview consists of texts alone.
    EXPECT_EQ(
        it->linkPreview,
        (LinkPreview{.url = url,
                     .title = "LastPass no longer listed on the Chrome Web Store - gHacks Tech News",
                     .summary = "LastPass customers and new users searching for password managers on "
                                "Google's Chrome Web Store may have noticed that the LastPass extension "
                                "for Google Chrome is currently no longer listed on the store.",
                     .itemType = "article"}));
    // The other messages of the page must not pick up a preview, neither this one nor one of their
    // own.
    for (const auto& message : list) {
        if (message.id != 123445) {
            EXPECT_EQ(message.linkPreview, std::nullopt);
        }
    }
}

} // namespace
} // namespace quorvel

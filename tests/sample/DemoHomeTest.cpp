/*
 * Builds a sample Messages home in a temporary folder and checks it from three sides: what
 * ChatDatabase reports, what the raw SQLite rows hold, and what the attachment files on disk
 * contain. Each test makes its own folder and calls ensure on it, so no state passes between tests
 * and their order does not matter. File paths come from the database and are resolved against the
 * home that ensure returned, which ties the rows to the files.
 */
#include "sample/DemoHome.h"

#include "media/MediaConversions.h"
#include "media/MimeTypes.h"
#include "messages/ChatDatabase.h"
#include "sample/SampleFiles.h"
#include "settings/Config.h"
#include "support/ResultValue.h"
#include "support/TempDirectory.h"
#include "support/TestDecoders.h"
#include "support/TestImages.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(DemoHome, HoldsConversationsOfBothKindsWithEverythingAClientShows) {
    test::TempDirectory support;
    std::string home = sample::DemoHome::ensure(support.path());
    EXPECT_EQ(home, support.file("demo-home"));
    Config config(support.path());
    ChatDatabase db(home + "/Library/Messages/chat.db", home, config, support.path());

    auto chats = test::must(db.chats({.limit = 100}, {}));
    ASSERT_GE(chats.size(), 6u);
    size_t groups = 0, unread = 0;
    for (const auto& chat : chats) {
        groups += chat.isGroup;
        unread += chat.unreadCount;
    }
    EXPECT_GE(groups, 2u);
    EXPECT_GT(unread, 0u);

    auto messages = test::must(db.messages({.limit = 1000, .afterId = 0}));
    ASSERT_GE(messages.size(), 300u);
    // Subtracting front from back needs the list oldest first; the other way round the span would
    // be negative and the check would fail. 90 days are 2160 hours.
    EXPECT_GE(messages.back().date - messages.front().date, std::chrono::hours(24 * 90)) << "several months";
    size_t reactions = 0, replies = 0, texts = 0, files = 0;
    std::set<std::string> types;
    for (const auto& message : messages) {
        // Messages marks reactions with types from 2000 up; a message without a type counts as 0
        // and so as no reaction.
        reactions += message.associatedMessageType.value_or(0) >= 2000;
        replies += message.threadOriginatorGuid.has_value();
        texts += message.text.has_value();
        for (const auto& attachment : message.attachments) {
            ++files;
            ASSERT_TRUE(attachment.mimeType);
            types.insert(*attachment.mimeType);
        }
    }
    EXPECT_GT(reactions, 0u);
    EXPECT_GT(replies, 0u);
    EXPECT_GT(files, 0u);
    std::set<std::string> expected{"image/jpeg", "image/png", "video/quicktime", "application/pdf",
                                   "audio/x-caf"};
    if (sample::SampleFiles::canWriteHEIC())
        expected.insert("image/heic");
    // Whole sets are compared, so a type too many fails just as a missing one does.
    EXPECT_EQ(types, expected);
    // Integer arithmetic: with 300 messages, more than 240 must have text.
    EXPECT_GT(texts, messages.size() * 8 / 10);
}

TEST(DemoHome, TextsLiveOnlyInAttributedBodiesAndAttachmentFilesExist) {
    test::TempDirectory support;
    std::string home = sample::DemoHome::ensure(support.path());
    auto db = test::must(SQLiteDatabase::open(home + "/Library/Messages/chat.db"));
    // Asked in plain SQL, because the text ChatDatabase gives does not show which column it came
    // from.
    auto onlyInBody = test::must(db->query<int64_t>(
        "SELECT COUNT(*) AS n FROM message WHERE text IS NULL AND attributedBody IS NOT NULL;", {},
        [](const SQLiteDatabase::Row& row) { return row.integer("n"); }));
    EXPECT_GT(onlyInBody.at(0), 50);
    auto paths = test::must(
        db->query<std::string>("SELECT filename FROM attachment;", {},
                               [](const SQLiteDatabase::Row& row) { return row.string("filename"); }));
    ASSERT_FALSE(paths.empty());
    for (const auto& path : paths) {
        // rfind with position 0 tests the prefix alone. The cut below relies on it: substr(1)
        // drops the tilde, so ~/a/b becomes home + /a/b.
        ASSERT_EQ(path.rfind("~/", 0), 0u) << path;
        // file_size throws when the file is missing, which fails the test too.
        EXPECT_GT(fs::file_size(home + path.substr(1)), 1000u) << path;
    }
}

TEST(DemoHome, LinkMessagesCarryPreviewsWithTheirPictures) {
    test::TempDirectory support;
    std::string home = sample::DemoHome::ensure(support.path());
    Config config(support.path());
    ChatDatabase db(home + "/Library/Messages/chat.db", home, config, support.path());
    std::vector<Message> links;
    for (const auto& message : test::must(db.messages({.limit = 1000, .afterId = 0})))
        if (message.linkPreview)
            links.push_back(message);
    // Any other count must stop the test, since links[1] is read below.
    ASSERT_EQ(links.size(), 3u);
    size_t pictured = 0;
    for (const auto& message : links) {
        EXPECT_EQ(message.text, message.linkPreview->url);
        EXPECT_TRUE(message.linkPreview->title) << message.linkPreview->url;
        // A link without a picture is allowed and skips the block; two of the three links have to
        // enter it.
        if (auto image = message.linkPreview->imageAttachmentId) {
            ++pictured;
            ASSERT_EQ(message.attachments.size(), 1u);
            EXPECT_EQ(*image, message.attachments[0].id);
        }
    }
    EXPECT_EQ(pictured, 2u);
    EXPECT_EQ(links[1].linkPreview->title, "Winter ferry timetable published") << "trimmed";
    EXPECT_EQ(links[1].linkPreview->originalUrl, "https://exa.mp/ferry");
}

// Each file is what its row says it is: the photos decode (the HEIC ones turned by their rotation
// property), the PDF opens, the movie holds its frames, and the voice message and the clip play.
TEST(DemoHome, AttachmentFilesAreRealFilesOfTheirTypes) {
    test::TempDirectory support;
    std::string home = sample::DemoHome::ensure(support.path());
    auto db = test::must(SQLiteDatabase::open(home + "/Library/Messages/chat.db"));
    struct Row {
        std::string path, mimeType, name;
    };
    auto rows = test::must(db->query<Row>(
        "SELECT filename, mime_type, transfer_name FROM attachment;", {},
        [](const SQLiteDatabase::Row& row) -> std::optional<Row> {
            // The three columns are dereferenced unchecked, so none of them may be NULL in the
            // sample.
            return Row{*row.string("filename"), *row.string("mime_type"), *row.string("transfer_name")};
        }));
    size_t heics = 0;
    MediaConversions conversions(test::transcoder(), nullptr);
    for (const auto& row : rows) {
        std::string path = home + row.path.substr(1);
        SCOPED_TRACE(row.name);
        // Sniffing knows no sound format: the type identifier names those.
        if (row.mimeType.rfind("audio/", 0) != 0) {
            EXPECT_EQ(MimeTypes::sniff(path), row.mimeType);
        }
        if (row.mimeType.rfind("image/", 0) == 0) {
            auto measured = test::transcoder().dimensions(path);
            // Two layers: the outer result tells whether measuring worked, the inner value whether
            // a size came out.
            EXPECT_TRUE(measured && *measured);
        }
        if (row.mimeType == "image/heic") {
            ++heics;
            auto measured = test::transcoder().dimensions(path);
            ASSERT_TRUE(measured && *measured);
            auto size = *measured;
            EXPECT_LT(size->width, size->height) << "stored landscape, turned upright";
        }
        if (row.mimeType == "application/pdf") {
            EXPECT_EQ(vips::VImage::new_from_file(path.c_str()).width(), 320);
        }
        if (row.name == "IMG_5120.MOV") {
            auto poster = conversions.poster(path, 1600);
            ASSERT_TRUE(poster && *poster);
            // The poster is decoded to read its real width, which is 640 although 1600 was passed
            // above.
            EXPECT_EQ(test::decoded((*poster)->bytes).width(), 640) << "an HEVC clip the decoder reads";
        }
        if (row.mimeType == "audio/x-caf") {
            auto sound = conversions.audio(path);
            ASSERT_TRUE(sound && *sound);
            // A missing duration becomes 0 and fails; 7.4 to 7.6 seconds pass.
            EXPECT_NEAR((*sound)->durationSeconds.value_or(0), 7.5, 0.1)
                << "a voice message the decoder reads";
        }
        if (row.name == "climb.mov") {
            std::string bytes = *platform::readFile(path);
            size_t frames = 0;
            // FF D8 FF opens a JPEG image, so counting it counts the pictures stored in the movie.
            // Going on from at + 1 keeps a match from being found twice.
            for (size_t at = bytes.find("\xFF\xD8\xFF"); at != std::string::npos;
                 at = bytes.find("\xFF\xD8\xFF", at + 1))
                ++frames;
            EXPECT_EQ(frames, 24u);
        }
    }
    // Where HEIC cannot be written, the sample must hold no row of that type at all.
    EXPECT_EQ(heics, sample::SampleFiles::canWriteHEIC() ? 2u : 0u);
}

TEST(DemoHome, IsBuiltOnceAndKept) {
    test::TempDirectory support;
    std::string home = sample::DemoHome::ensure(support.path());
    auto first = fs::last_write_time(home + "/Library/Messages/chat.db");
    EXPECT_EQ(sample::DemoHome::ensure(support.path()), home);
    // An unchanged write time shows that the second ensure left the database alone instead of
    // building it again.
    EXPECT_EQ(fs::last_write_time(home + "/Library/Messages/chat.db"), first);
    EXPECT_FALSE(fs::exists(home + ".partial"));
}

} // namespace
} // namespace quorvel

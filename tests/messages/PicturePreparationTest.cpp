#include "messages/PicturePreparation.h"

#include "api/EventBus.h"
#include "media/ConversionCache.h"
#include "media/MediaConversions.h"
#include "messages/ChatDatabase.h"
#include "messages/MessageWatcher.h"
#include "sample/SampleFiles.h"
#include "support/MessagesFixture.h"
#include "support/TempDirectory.h"
#include "support/TestDecoders.h"
#include "support/TestImages.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// The pictures of a message that arrives while the agent runs are converted at the web client's sizes
// before anyone asks: the conversation then finds them kept, even with no decoder left to make them.
TEST(PicturePreparation, PicturesOfArrivingMessagesAreKeptAtTheClientsSizes) {
    test::MessagesFixture fx;
    int64_t chat = fx.addChat("iMessage;-;alice");
    auto database = fx.openDatabase();
    test::TempDirectory support;
    ConversionCache cache({.directory = support.file("conversions"), .keepFree = 0});
    MediaConversions conversions(test::transcoder(), &cache);
    PicturePreparation preparation(*database, conversions, fx.home());
    EventBus bus;
    auto watcher =
        MessageWatcher::create(*database, fx.config(), bus,
                               {.pollInterval = 1h, .watchFiles = false, .arrived = [&](const Message& m) {
                                    preparation.messageArrived(m);
                                }});
    watcher->start();

    auto attach = [&](const std::string& name, const std::string& type, bool sticker) {
        std::string relative = "Library/Messages/Attachments/" + name;
        fs::create_directories(fs::path(fx.home() + "/" + relative).parent_path());
        sample::SampleFiles::picture(3000, 2000, 3).write_to_file((fx.home() + "/" + relative).c_str());
        int64_t message = fx.addText(chat, "\xEF\xBF\xBC", 1700000100);
        fx.writer().addAttachment(
            message,
            {.filename = "~/" + relative, .transferName = name, .mimeType = type, .isSticker = sticker});
        return fx.home() + "/" + relative;
    };
    std::string photo = attach("photo.png", "image/png", false);
    std::string sticker = attach("sticker.png", "image/png", true);
    std::string words = fx.home() + "/Library/Messages/Attachments/notes.txt";
    test::writeWholeFile(words, "not a picture");
    fx.writer().addAttachment(
        fx.addText(chat, "\xEF\xBF\xBC", 1700000200),
        {.filename = "~/Library/Messages/Attachments/notes.txt", .mimeType = "text/plain"});
    watcher->pollNow();
    preparation.waitUntilDone();
    watcher->stop();
    EXPECT_EQ(preparation.prepared(), 3u) << "two sizes of the photo, one of the sticker";

    ImageTranscoder none(
        [] {
            auto o = test::decoderOptions();
            o.executable = "";
            return o;
        }(),
        {});
    MediaConversions kept(none, &cache);
    for (int64_t size : {1024, 2048}) {
        auto made = kept.jpeg(photo, size, 0.82);
        ASSERT_TRUE(made && *made) << size;
        EXPECT_EQ(test::decoded(test::readWholeFile(*(*made)->file)).width(), size);
    }
    EXPECT_TRUE(kept.hasJPEG(sticker, 256));
    EXPECT_FALSE(kept.hasJPEG(sticker, 1024));
}

} // namespace

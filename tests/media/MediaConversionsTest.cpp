#include "media/MediaConversions.h"

#include "sample/SampleFiles.h"
#include "support/TempDirectory.h"
#include "support/TestDecoders.h"
#include "support/TestImages.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

std::string fixture(const char* name) {
    return std::string(QUORVEL_SOURCE_DIR) + "/tests/media/fixtures/" + name;
}

bool startsWith(const std::string& bytes, std::string_view prefix, size_t at = 0) {
    return bytes.size() >= at + prefix.size() && std::string_view(bytes).substr(at, prefix.size()) == prefix;
}

class MediaConversionsTest : public ::testing::Test {
protected:
    // Every conversion made afresh, by the real decoder under its filter.
    MediaConversions made{test::transcoder(), nullptr};
    test::TempDirectory dir;
};

// Opus and AAC keep their coding in a container browsers play; anything else becomes Opus in Ogg; each
// with its length.
TEST_F(MediaConversionsTest, SoundsBecomeAFormEveryBrowserPlays) {
    struct Case {
        const char* file;
        const char* type;
        double seconds;
        bool asItIs; // the same coded sound in another container: about the source's size
    } cases[] = {
        {"voice-opus.caf", "audio/ogg", 3.0, true},
        {"voice-aac.m4a", "audio/mp4", 2.0, true},
        {"voice-pcm.caf", "audio/ogg", 1.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto sound = made.audio(fixture(c.file));
        ASSERT_TRUE(sound) << sound.error().description();
        ASSERT_TRUE(*sound);
        EXPECT_EQ((*sound)->mimeType, c.type);
        ASSERT_TRUE((*sound)->durationSeconds);
        EXPECT_NEAR(*(*sound)->durationSeconds, c.seconds, 0.1);
        if (c.asItIs) {
            double ratio =
                double((*sound)->bytes.size()) / double(test::readWholeFile(fixture(c.file)).size());
            EXPECT_GT(ratio, 0.8) << "remuxed, not encoded anew";
            EXPECT_LT(ratio, 1.25) << "remuxed, not encoded anew";
        }
        if (std::string_view(c.type) == "audio/ogg") {
            EXPECT_TRUE(startsWith((*sound)->bytes, "OggS"));
            EXPECT_NE((*sound)->bytes.find("OpusHead"), std::string::npos);
        } else {
            EXPECT_TRUE(startsWith((*sound)->bytes, "ftyp", 4));
        }
        // What was made reads again as the same sound.
        std::string again = dir.file(std::string("again-") + c.file);
        test::writeWholeFile(again, (*sound)->bytes);
        auto reread = made.audio(again);
        ASSERT_TRUE(reread && *reread);
        EXPECT_NEAR(*(*reread)->durationSeconds, c.seconds, 0.1);
    }
}

// A clip filmed turned a quarter: its poster is upright, and the video made for browsers is upright too
// (its own first frame, as a poster, is as tall as it is wide the other way).
TEST_F(MediaConversionsTest, AnHEVCClipGivesAnUprightPosterAndAVideoBrowsersPlay) {
    std::string clip = fixture("clip-hevc-turned.mov");
    auto poster = made.poster(clip, 1600);
    ASSERT_TRUE(poster) << poster.error().description();
    ASSERT_TRUE(*poster);
    EXPECT_EQ((*poster)->mimeType, "image/jpeg");
    vips::VImage picture = test::decoded((*poster)->bytes);
    EXPECT_EQ(picture.width(), 108);
    EXPECT_EQ(picture.height(), 192);

    auto video = made.video(clip, 720);
    ASSERT_TRUE(video) << video.error().description();
    ASSERT_TRUE(*video);
    EXPECT_TRUE((*video)->mimeType == "video/webm" || (*video)->mimeType == "video/mp4")
        << (*video)->mimeType;
    ASSERT_TRUE((*video)->durationSeconds);
    EXPECT_NEAR(*(*video)->durationSeconds, 1.0, 0.1);
    std::string converted = dir.file("converted.webm");
    test::writeWholeFile(converted, (*video)->bytes);
    auto frame = made.poster(converted, 1600);
    ASSERT_TRUE(frame && *frame);
    vips::VImage first = test::decoded((*frame)->bytes);
    EXPECT_EQ(first.width(), 108);
    EXPECT_EQ(first.height(), 192);
    auto sound = made.audio(converted);
    ASSERT_TRUE(sound && *sound) << "the clip's sound came along";
}

// Hostile media fail their own request only: truncated, lying about their length or size, or not media at
// all. The decoder pool keeps working after each.
TEST_F(MediaConversionsTest, HostileMediaFailOneRequestAndLeaveThePoolWorking) {
    std::string clip = test::readWholeFile(fixture("clip-hevc-turned.mov"));
    std::string voice = test::readWholeFile(fixture("voice-opus.caf"));
    auto written = [&](const char* name, const std::string& bytes) {
        std::string path = dir.file(name);
        test::writeWholeFile(path, bytes);
        return path;
    };
    // Every duration in the headers (the movie's and each track's) made as long as it goes: the same clip
    // claims to last many hours.
    std::string endless = clip;
    for (const char* box : {"mvhd", "mdhd"})
        for (size_t at = endless.find(box); at != std::string::npos; at = endless.find(box, at + 4))
            endless.replace(at + 4 + 16, 4, std::string("\x7F\xFF\xFF\xFF", 4));
    struct Case {
        const char* name;
        std::string path;
        bool refusedAsTooLarge;
    } cases[] = {
        {"truncated clip", written("half.mov", clip.substr(0, clip.size() / 2)), false},
        {"truncated voice", written("half.caf", voice.substr(0, 200)), false},
        {"claims to last days", written("endless.mov", endless), true},
        {"not media", written("words.mov", "plain words, not a movie"), false},
        {"a picture", written("photo.mov", test::encodedAs(test::solidImage(64, 64, {1, 2, 3}), ".png")),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto answer : {made.poster(c.path, 1600), made.video(c.path, 720), made.audio(c.path)}) {
            if (c.refusedAsTooLarge) {
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error().reason(), "image_too_large") << answer.error().description();
            } else {
                // Nothing made, or a damaged file played as far as it goes; never a decoder's failure.
                EXPECT_TRUE(answer) << answer.error().description();
            }
        }
        auto poster = made.poster(fixture("clip-hevc-turned.mov"), 1600);
        ASSERT_TRUE(poster && *poster) << "the next request is served";
    }

    // A picture larger than the limits is refused as pictures are, whatever its container says.
    ImageTranscoder strict(test::decoderOptions(), {.maxMegapixels = 1, .maxSide = 100});
    MediaConversions limited(strict, nullptr);
    for (auto answer : {limited.poster(fixture("clip-hevc-turned.mov"), 1600),
                        limited.video(fixture("clip-hevc-turned.mov"), 720)}) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().description(),
                  "The picture is 192 × 108 pixels, over the limit of 100 pixels a side.");
    }
}

} // namespace

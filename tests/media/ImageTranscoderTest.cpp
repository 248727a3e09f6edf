/*
 * Converts pictures through the decoder process and checks the sizes, colours, types and bytes
 * that come back, mostly by decoding the answer again and sampling pixels. Inputs are drawn or
 * corrupted in the test, written into the fixture's directory and passed on by path, or handed
 * over in memory. The fixture's wrappers strip two layers from an answer: a failed Result fails
 * the test, while an empty optional is a legitimate "nothing could be made" that the test judges
 * itself. Redrawing is also tested directly, without the process in between. The tests that need a
 * HEIC file depend on an encoder that may be absent, so they skip themselves or drop those cases.
 */
#include "media/ImageTranscoder.h"

#include "media/decoder/ImageRedraw.h"
#include "sample/SampleFiles.h"
#include "support/TempDirectory.h"
#include "support/TestDecoders.h"
#include "support/TestImages.h"

#include <gtest/gtest.h>

using namespace quorvel;
using test::decoded;
using test::near;
using test::pixelOf;
using vips::VImage;
using Dimensions = ImageTranscoder::Dimensions;

namespace {

// JPEG is lossy, so pixels are held against these with near() and not for equality.
const std::vector<double> red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0};

// The conversions, made by the decoder process; any failure of the decoder fails the test.
class ImageTranscoderTest : public ::testing::Test {
protected:
    // The failure recorded here does not stop the test, and the caller then sees an empty
    // optional. A test that expects nothing therefore still fails if the reason was a decoder
    // error and not an undecodable picture.
    template <class T> static std::optional<T> made(Result<std::optional<T>> result) {
        EXPECT_TRUE(result.ok()) << (result ? "" : result.error().description());
        return result ? std::move(*result) : std::nullopt;
    }
    static std::optional<Dimensions> dimensions(const std::string& path) {
        return made(test::transcoder().dimensions(path));
    }
    static std::optional<std::string> jpeg(const std::string& path, int64_t maxDimension, double quality) {
        return made(test::transcoder().jpeg(path, maxDimension, quality));
    }
    static std::optional<ImageTranscoder::EncodedImage> avatar(const ImageTranscoder::ImageSource& source,
                                                               int64_t size) {
        return made(test::transcoder().avatar(source, size));
    }
    // libvips picks the format from the extension in the name. Saving under a name already used in
    // the same test replaces that file.
    std::string save(const std::string& name, const VImage& image) {
        std::string path = dir.file(name);
        image.write_to_file(path.c_str());
        return path;
    }
    // Measures the picture by decoding it, so bytes that are no image cannot pass for one.
    static Dimensions sizeOf(const std::string& bytes) {
        VImage image = decoded(bytes);
        return {image.width(), image.height()};
    }
    // GoogleTest builds a new fixture object for each test, so two tests can use the same file
    // name without meeting.
    test::TempDirectory dir;
};

TEST_F(ImageTranscoderTest, DimensionsComeFromTheHeaderTurnedByTheOrientation) {
    EXPECT_EQ(dimensions(save("a.png", test::solidImage(300, 200, red))), (Dimensions{300, 200}));
    std::string turned = dir.file("turned.jpg");
    // Orientation 6 is a quarter turn, so the stored 64 × 32 must be reported as 32 × 64.
    // Orientation 2 below merely mirrors and leaves the sides as they are.
    sample::SampleFiles::writeJPEG(turned, test::halvesImage(64, 32), 6);
    EXPECT_EQ(dimensions(turned), (Dimensions{32, 64}));
    std::string mirrored = dir.file("mirrored.jpg");
    sample::SampleFiles::writeJPEG(mirrored, test::halvesImage(64, 32), 2);
    EXPECT_EQ(dimensions(mirrored), (Dimensions{64, 32})) << "orientations up to 4 keep the size";
    // A missing file has to give an empty answer and not an error, because made() would fail the
    // test on an error.
    EXPECT_FALSE(dimensions(dir.file("missing.png")));
}

// Phones store HEIC photos as the sensor saw them and turn them with the HEIF rotation property, with
// the same orientation repeated in EXIF: turning once is upright, twice is wrong.
TEST_F(ImageTranscoderTest, SidewaysHEICReportsItsTurnedSizeAndConvertsUpright) {
    if (!test::canWriteHEIC())
        GTEST_SKIP() << test::noHEICWriter;
    // 6 and 8 are the quarter turns in opposite directions. Both swap the sides, so the size
    // cannot tell them apart and the colours of the two halves have to.
    for (int orientation : {6, 8}) {
        SCOPED_TRACE(orientation);
        std::string path = dir.file("photo" + std::to_string(orientation) + ".heic");
        sample::SampleFiles::writeHEIC(path, test::halvesImage(128, 64), orientation);
        EXPECT_EQ(dimensions(path), (Dimensions{64, 128}));
        auto bytes = jpeg(path, 1600, 0.82);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(sizeOf(*bytes), (Dimensions{64, 128}));
        // A quarter turn clockwise brings the left (red) half to the top; anticlockwise to the bottom.
        EXPECT_TRUE(near(pixelOf(*bytes, 32, 16), orientation == 6 ? red : blue));
        EXPECT_TRUE(near(pixelOf(*bytes, 32, 112), orientation == 6 ? blue : red));
    }
}

TEST_F(ImageTranscoderTest, JPEGOfAnEXIFTurnedPhotoIsUpright) {
    std::string path = dir.file("turned.jpg");
    sample::SampleFiles::writeJPEG(path, test::halvesImage(128, 64), 6);
    auto bytes = jpeg(path, 1600, 0.82);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(sizeOf(*bytes), (Dimensions{64, 128}));
    // The halves of the upright 64 × 128 picture meet at y = 64. The samples at y = 16 and y = 112
    // lie far from that edge, where JPEG compression mixes the colours.
    EXPECT_TRUE(near(pixelOf(*bytes, 32, 16), red));
    EXPECT_TRUE(near(pixelOf(*bytes, 32, 112), blue));
}

TEST_F(ImageTranscoderTest, JPEGFitsTheClampedMaximumWithoutEnlarging) {
    // The limit applies to the longer side and the other side follows in proportion. A request for
    // 10 is raised to 32, so 1000 × 500 becomes 32 × 16. A request for 100000 is lowered to 8192,
    // so 9000 × 90 becomes 8192 wide and 90 × 8192 / 9000 ≈ 82 high. In the last case the height
    // is the longer side: 400 shrinks to 200 and the width halves with it.
    struct Case {
        int width, height;
        int64_t maxDimension;
        Dimensions expected;
    } cases[] = {
        {2000, 1000, 1600, {1600, 800}}, {200, 100, 1600, {200, 100}}, // never enlarged
        {1000, 500, 10, {32, 16}},                                     // at least 32
        {9000, 90, 100000, {8192, 82}},                                // at most 8192
        {100, 400, 200, {50, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " max " +
                     std::to_string(c.maxDimension));
        std::string path = save("in.png", test::solidImage(c.width, c.height, green));
        auto bytes = jpeg(path, c.maxDimension, 0.82);
        ASSERT_TRUE(bytes);
        // These three bytes open a JPEG stream, so the answer is JPEG although the source was PNG.
        EXPECT_EQ(bytes->substr(0, 3), "\xFF\xD8\xFF");
        Dimensions size = sizeOf(*bytes);
        // One pixel of tolerance leaves room for rounding the scaled sides.
        EXPECT_NEAR(size.width, c.expected.width, 1);
        EXPECT_NEAR(size.height, c.expected.height, 1);
    }
}

TEST_F(ImageTranscoderTest, QualityIsClampedToATenthAndOne) {
    std::string path = save("photo.png", sample::SampleFiles::picture(300, 200, 3));
    // Identical bytes show that 0.0 was encoded as 0.1 and 7.0 as 1.0. The size comparison
    // afterwards shows that quality reaches the encoder at all; if it were ignored, the two
    // equalities would hold just the same.
    EXPECT_EQ(jpeg(path, 1600, 0.0), jpeg(path, 1600, 0.1));
    EXPECT_EQ(jpeg(path, 1600, 7.0), jpeg(path, 1600, 1.0));
    EXPECT_LT(jpeg(path, 1600, 0.1)->size(), jpeg(path, 1600, 1.0)->size());
}

TEST_F(ImageTranscoderTest, HEICIsConvertedFromItsImageNeverFromItsEmbeddedThumbnail) {
    if (!test::canWriteHEIC())
        GTEST_SKIP() << test::noHEICWriter;
    std::string path = dir.file("thumbnailed.heic");
    // The main image is red and its thumbnail green, so the colour of a result tells which of them
    // it was made from.
    test::writeHEICWithThumbnail(path, test::solidImage(800, 600, red), test::solidImage(800, 600, green));
    // 100 and 300 are smaller than the 800 × 600 image, where starting from a thumbnail would be a
    // tempting shortcut; 1600 is larger than the image.
    for (int64_t maxDimension : {100, 300, 1600}) {
        auto bytes = jpeg(path, maxDimension, 0.82);
        ASSERT_TRUE(bytes);
        EXPECT_TRUE(near(pixelOf(*bytes, 5, 5), red)) << maxDimension;
    }
    auto picture = avatar(ImageTranscoder::ImageSource::file(path), 64);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(near(pixelOf(picture->bytes, 5, 5), red));
}

TEST_F(ImageTranscoderTest, AvatarIsTheCentredSquareRedrawnAtTheClampedSize) {
    // 300 × 500: red top, green middle square, blue bottom; the centred square is all green.
    VImage bands = test::solidImage(300, 100, red)
                       .join(test::solidImage(300, 300, green), VIPS_DIRECTION_VERTICAL)
                       .join(test::solidImage(300, 100, blue), VIPS_DIRECTION_VERTICAL);
    std::string path = save("tall.png", bands);
    auto picture = avatar(ImageTranscoder::ImageSource::file(path), 256);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->mimeType, "image/jpeg");
    EXPECT_EQ(sizeOf(picture->bytes), (Dimensions{256, 256}));
    // The corners, two pixels in, and the centre. Squeezing the whole 300 × 500 picture into the
    // square would leave red at the top and blue at the bottom; cropping off centre would bring in
    // one of them.
    for (auto [x, y] : {std::pair{2, 2}, {253, 2}, {128, 128}, {2, 253}, {253, 253}})
        EXPECT_TRUE(near(pixelOf(picture->bytes, x, y), green)) << x << "," << y;

    // Pairs of the size asked for and the side expected: sizes are held between 32 and 1024, and
    // 64 passes unchanged.
    std::pair<int64_t, int64_t> clamps[] = {{10, 32}, {5000, 1024}, {64, 64}};
    for (auto [size, side] : clamps) {
        auto clamped = avatar(ImageTranscoder::ImageSource::file(path), size);
        ASSERT_TRUE(clamped);
        EXPECT_EQ(sizeOf(clamped->bytes), (Dimensions{side, side})) << size;
    }
}

// An RGBA PNG has an alpha band whether or not any pixel uses it: only a transparent pixel makes PNG.
TEST_F(ImageTranscoderTest, AvatarIsPNGOnlyWhenAPixelIsTransparent) {
    VImage opaqueRGBA = test::solidImage(100, 100, red, 255);
    auto cleared = [&](int x, int y, int width, int height) {
        // draw_rect paints into the image itself, so it needs a copy in memory of its own. Without
        // one, the opaque picture used by the first case could be altered too.
        VImage image = opaqueRGBA.copy_memory();
        image.draw_rect({0, 0, 0, 0}, x, y, width, height, VImage::option()->set("fill", true));
        return image;
    };
    VImage oneClearPixel = cleared(50, 50, 1, 1);
    VImage clearCorner = cleared(0, 0, 30, 30);
    struct Case {
        const char* name;
        VImage image;
        const char* mimeType;
    } cases[] = {
        {"opaque rgba", opaqueRGBA, "image/jpeg"},
        {"clear corner", clearCorner, "image/png"},
        {"grey", VImage::black(80, 80).new_from_image(128.0).cast(VIPS_FORMAT_UCHAR), "image/jpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = save(std::string(c.name) + ".png", c.image);
        auto picture = avatar(ImageTranscoder::ImageSource::file(path), 64);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->mimeType, c.mimeType);
        // Bytes 1 to 3 of a PNG signature spell "PNG", so this holds the declared type against the
        // actual encoding, in both directions.
        EXPECT_EQ(picture->bytes.substr(1, 3) == "PNG", std::string(c.mimeType) == "image/png");
    }
    // This reads the file the loop saved under its case name, so renaming the "clear corner" case
    // breaks it. The cleared 30 pixels of 100 shrink to about 19 of 64, which puts pixel (1, 1)
    // well inside the corner.
    auto cornered = avatar(ImageTranscoder::ImageSource::file(dir.file("clear corner.png")), 64);
    EXPECT_EQ(pixelOf(cornered->bytes, 1, 1).at(3), 0) << "the transparency is kept";
    // Redrawn at its own size of 100, so no shrinking can blend the single clear pixel into its
    // opaque neighbours.
    EXPECT_TRUE(ImageCodec::redraw(oneClearPixel, 100));
    EXPECT_FALSE(ImageCodec::redraw(oneClearPixel, 100)->opaque);
}

TEST_F(ImageTranscoderTest, AvatarAcceptsAnImageInMemory) {
    VImage image = test::solidImage(120, 80, blue);
    void* buffer = nullptr;
    size_t length = 0;
    image.write_to_buffer(".jpg", &buffer, &length);
    std::string bytes(static_cast<const char*>(buffer), length);
    // libvips allocates the buffer and leaves freeing it to the caller, so the bytes are copied
    // into the string first.
    g_free(buffer);
    auto picture = avatar(ImageTranscoder::ImageSource::data(bytes), 48);
    ASSERT_TRUE(picture);
    EXPECT_EQ(sizeOf(picture->bytes), (Dimensions{48, 48}));
    EXPECT_TRUE(near(pixelOf(picture->bytes, 24, 24), blue));
    // Undecodable and empty data give an empty answer, not an error: avatar() goes through made(),
    // which would fail the test on one.
    EXPECT_FALSE(avatar(ImageTranscoder::ImageSource::data("not a picture"), 48));
    EXPECT_FALSE(avatar(ImageTranscoder::ImageSource::data(""), 48));
}

TEST_F(ImageTranscoderTest, RedrawStretchesToTheSquareAndTellsOpacity) {
    // 200 × 50 is squeezed to 40 × 40, which moves the border between the halves from x = 100 to x
    // = 20; the samples at 5 and 35 lie on either side of it. Redrawing does not crop, so the
    // centred square of an avatar has to be cut before this step.
    auto drawn = ImageCodec::redraw(test::halvesImage(200, 50), 40);
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->image.width(), 40);
    EXPECT_EQ(drawn->image.height(), 40);
    EXPECT_EQ(drawn->image.bands(), 4);
    EXPECT_TRUE(drawn->opaque);
    EXPECT_TRUE(near(drawn->image.getpoint(5, 20), {255, 0, 0, 255}));
    EXPECT_TRUE(near(drawn->image.getpoint(35, 20), {0, 0, 255, 255}));
    EXPECT_FALSE(ImageCodec::redraw(test::halvesImage(20, 20), 0));
}

TEST(ImageTranscoderSets, PolicyTablesHoldTheirTypes) {
    // HEIC is the telling type here: it can be transcoded but is not universally decodable.
    // Extensions are looked up without their dot.
    EXPECT_TRUE(ImageTranscoder::isTranscodableType("image/heic"));
    EXPECT_FALSE(ImageTranscoder::isTranscodableType("image/gif"));
    EXPECT_TRUE(ImageTranscoder::isUniversallyDecodable("image/bmp"));
    EXPECT_FALSE(ImageTranscoder::isUniversallyDecodable("image/heic"));
    EXPECT_TRUE(ImageTranscoder::isTranscodableExtension("tif"));
    EXPECT_FALSE(ImageTranscoder::isTranscodableExtension("gif"));
}

} // namespace

namespace {

// Files that are broken, empty or not images at all: nothing crashes, over-reads or hangs (the suite
// runs under the sanitizers and a time limit), and what cannot be decoded gives nothing.
TEST_F(ImageTranscoderTest, BrokenAndFalseImagesGiveNothingOrAValidJPEG) {
    std::string jpegBytes = test::encodedAs(sample::SampleFiles::picture(400, 300, 1), ".jpg");
    std::string png = test::encodedAs(sample::SampleFiles::picture(400, 300, 2), ".png");
    std::string heic;
    // Without an encoder heic stays empty. The code that derives the damaged variants copes with
    // an empty string, and the cases marked needsHEIC are skipped in the loop.
    if (test::canWriteHEIC()) {
        sample::SampleFiles::writeHEIC(dir.file("whole.heic"), sample::SampleFiles::picture(400, 300, 3), 6);
        heic = test::readWholeFile(dir.file("whole.heic"));
    }
    std::string corruptJPEG = jpegBytes;
    // Every seventh byte of the middle third is overwritten, which leaves the start of the file
    // intact so that a decoder gets past the header. The values depend on the index alone, so a
    // failure can be repeated.
    for (size_t i = corruptJPEG.size() / 3; i < corruptJPEG.size() * 2 / 3; i += 7)
        corruptJPEG[i] = static_cast<char>(i * 131);
    std::string corruptHEIC = heic;
    for (size_t i = corruptHEIC.size() / 4; i < corruptHEIC.size(); i += 5)
        corruptHEIC[i] = static_cast<char>(i * 71);

    // "maybe" is for damage that a decoder may or may not get past: an empty answer and a partial
    // picture both pass, but a partial picture must still have the right size.
    enum Outcome { nothing, maybe };
    struct Case {
        const char* name;
        std::string bytes;
        Outcome outcome;
        bool needsHEIC = false;
    } cases[] = {
        {"empty.jpg", "", nothing},
        {"empty.heic", "", nothing},
        {"text.png", "this is not a picture at all, only words\n", nothing},
        {"random.heic", std::string(4096, '\x5A'), nothing},
        {"magic-only.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200, '\x11'), nothing},
        {"signature-only.png", png.substr(0, 8), nothing},
        {"ftyp-only.heic", heic.substr(0, 32), nothing, true},
        {"truncated.jpg", jpegBytes.substr(0, jpegBytes.size() / 2), maybe},
        {"truncated.png", png.substr(0, png.size() / 2), maybe},
        {"truncated.heic", heic.substr(0, heic.size() / 2), nothing, true},
        {"corrupt.jpg", corruptJPEG, maybe},
        {"corrupt.heic", corruptHEIC, maybe, true},
    };
    for (const auto& c : cases) {
        if (c.needsHEIC && heic.empty())
            continue;
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        test::writeWholeFile(path, c.bytes);
        // The answer is ignored on purpose: made() inside the wrapper already checks that the
        // decoder process did not fail on this file.
        dimensions(path);
        auto converted = jpeg(path, 200, 0.82);
        auto picture = avatar(ImageTranscoder::ImageSource::file(path), 64);
        auto fromMemory = avatar(ImageTranscoder::ImageSource::data(c.bytes), 64);
        if (c.outcome == nothing) {
            EXPECT_FALSE(converted);
            EXPECT_FALSE(picture);
            EXPECT_FALSE(fromMemory);
        }
        // Whatever could be salvaged still has to respect the limit that was asked for.
        if (converted) {
            EXPECT_LE(std::max(sizeOf(*converted).width, sizeOf(*converted).height), 200);
        }
        if (picture) {
            EXPECT_EQ(sizeOf(picture->bytes), (Dimensions{64, 64}));
        }
    }
}

} // namespace

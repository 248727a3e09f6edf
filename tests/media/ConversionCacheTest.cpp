#include "media/ConversionCache.h"

#include "media/MediaConversions.h"
#include "sample/SampleFiles.h"
#include "support/TempDirectory.h"
#include "support/TestDecoders.h"
#include "support/TestImages.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;

namespace {

namespace fs = std::filesystem;

class ConversionCacheTest : public ::testing::Test {
protected:
    ConversionCache::Options options(uint64_t maxBytes = uint64_t{1} << 30) {
        return {.directory = dir.file("conversions"), .maxBytes = maxBytes, .keepFree = 0};
    }
    std::string photo(const char* name = "photo.png") {
        std::string path = dir.file(name);
        sample::SampleFiles::picture(800, 600, 1).write_to_file(path.c_str());
        return path;
    }
    static ConversionCache::Key key(const std::string& path, int64_t asked = 100) {
        return {path, 10, 20, "jpeg", asked};
    }
    static ImageTranscoder& withoutDecoder() {
        static ImageTranscoder none(
            [] {
                auto o = test::decoderOptions();
                o.executable = "";
                return o;
            }(),
            {});
        return none;
    }
    test::TempDirectory dir;
};

// Made once, then found by any later asker (another client, another start) without a decoder, with the
// same tag; a file that changes is made afresh and what was made of its old version goes.
TEST_F(ConversionCacheTest, AConversionIsKeptUntilItsFileChanges) {
    std::string path = photo();
    ConversionCache cache(options());
    MediaConversions made(test::transcoder(), &cache);
    auto first = made.jpeg(path, 200, 0.82);
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE((*first)->file);
    EXPECT_EQ(test::decoded(test::readWholeFile(*(*first)->file)).width(), 200);

    ConversionCache restarted(options());
    MediaConversions later(withoutDecoder(), &restarted);
    auto again = later.jpeg(path, 200, 0.82);
    ASSERT_TRUE(again && *again) << "kept across a restart, found without a decoder";
    EXPECT_EQ((*again)->etag, (*first)->etag);
    EXPECT_EQ((*again)->file, (*first)->file);
    EXPECT_TRUE(later.hasJPEG(path, 200));
    EXPECT_FALSE(later.hasJPEG(path, 300)) << "another size asked is another entry";

    sample::SampleFiles::picture(640, 480, 2).write_to_file(path.c_str());
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
    auto changed = made.jpeg(path, 200, 0.82);
    ASSERT_TRUE(changed && *changed);
    EXPECT_NE((*changed)->etag, (*first)->etag);
    EXPECT_FALSE(fs::exists(*(*first)->file)) << "the old version's entry is removed";
    EXPECT_EQ(test::decoded(test::readWholeFile(*(*changed)->file)).height(), 150);
}

// Least recently used out first, by bytes; what was used last survives, across a restart too.
TEST_F(ConversionCacheTest, TheBoundDropsTheLeastRecentlyUsed) {
    const std::string kilobyte(1024, 'x');
    {
        ConversionCache cache(options(3 * 1024));
        ASSERT_TRUE(cache.store(key("a"), kilobyte, "image/jpeg"));
        ASSERT_TRUE(cache.store(key("b"), kilobyte, "image/jpeg"));
        ASSERT_TRUE(cache.store(key("c"), kilobyte, "image/jpeg"));
        ASSERT_TRUE(cache.find(key("a"))); // a is now the most recent
        ASSERT_TRUE(cache.store(key("d"), kilobyte, "image/jpeg"));
        EXPECT_FALSE(cache.find(key("b")));
        EXPECT_TRUE(cache.find(key("c")));
        EXPECT_TRUE(cache.find(key("a")));
        EXPECT_LE(cache.bytesKept(), 3u * 1024);
        EXPECT_FALSE(cache.store(key("e"), std::string(4 * 1024, 'x'), "image/jpeg"))
            << "larger than the bound";
    }
    ConversionCache restarted(options(2 * 1024));
    EXPECT_LE(restarted.bytesKept(), 2u * 1024);
    EXPECT_TRUE(restarted.find(key("a"))) << "used last before the restart";
    EXPECT_FALSE(restarted.find(key("d")));
}

// A disk too full, or a folder that cannot be made, means only that nothing is kept: the conversion is
// still answered, from memory.
TEST_F(ConversionCacheTest, NoRoomMeansNoCaching) {
    std::string path = photo();
    std::string blocked = dir.file("blocked");
    test::writeWholeFile(blocked, "a file where the folder would be");
    struct Case {
        const char* name;
        ConversionCache::Options options;
    } cases[] = {
        {"disk full", {.directory = dir.file("full"), .keepFree = uint64_t{1} << 62}},
        {"folder blocked", {.directory = blocked + "/conversions", .keepFree = 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConversionCache cache(c.options);
        MediaConversions made(test::transcoder(), &cache);
        auto answer = made.jpeg(path, 120, 0.82);
        ASSERT_TRUE(answer && *answer);
        EXPECT_FALSE((*answer)->file);
        EXPECT_EQ(test::decoded((*answer)->bytes).width(), 120);
        EXPECT_FALSE((*answer)->etag.empty());
        EXPECT_EQ(cache.bytesKept(), 0u);
    }
    EXPECT_TRUE(fs::is_empty(dir.file("full")) || !fs::exists(dir.file("full")));
}

// Leftovers of a crash (a content without its description, a temporary file, a description that does not
// read, a content shorter than its description says) are cleared when the cache starts, and never served.
TEST_F(ConversionCacheTest, LeftoversOfACrashAreCleared) {
    std::string cut;
    {
        ConversionCache cache(options());
        ASSERT_TRUE(cache.store(key("a"), "bytes", "image/jpeg"));
        auto b = cache.store(key("b"), "more bytes", "image/jpeg");
        ASSERT_TRUE(b);
        cut = b->file;
    }
    test::writeWholeFile(cut, "more"); // the disk had only part of it when the power went
    std::string folder = dir.file("conversions");
    test::writeWholeFile(folder + "/0123.bin", "half");
    test::writeWholeFile(folder + "/4567.json", "{not json");
    test::writeWholeFile(folder + "/x.bin.Ab12Cd", "temporary");
    ConversionCache cache(options());
    EXPECT_TRUE(cache.find(key("a")));
    EXPECT_FALSE(cache.find(key("b")));
    EXPECT_EQ(cache.bytesKept(), 5u);
    size_t files = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator(folder))
        ++files;
    EXPECT_EQ(files, 2u) << "the entry's content and description only";
}

} // namespace

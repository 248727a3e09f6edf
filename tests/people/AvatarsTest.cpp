#include "people/Avatars.h"

#include "sample/PeopleFiles.h"
#include "support/TempDirectory.h"
#include "support/TestDecoders.h"
#include "support/TestImages.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sample::AddressBookWriter;
using sample::NickNameCacheWriter;
using test::TempDirectory;

std::string png(std::vector<double> rgb, int width = 40, int height = 30) {
    void* buffer = nullptr;
    size_t length = 0;
    test::solidImage(width, height, std::move(rgb)).write_to_buffer(".png", &buffer, &length);
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class AvatarsTest : public ::testing::Test {
protected:
    std::string home() const { return dir.path(); }
    std::string cache() const { return NickNameCacheWriter::directoryOf(home()); }
    std::string poster(const std::string& name, const std::string& bytes) {
        fs::create_directories(cache());
        test::writeWholeFile(cache() + "/" + name, bytes);
        return cache() + "/" + name;
    }
    Avatars::Clock clock() {
        return [this] { return now; };
    }

    TempDirectory dir;
    std::chrono::system_clock::time_point now{std::chrono::seconds(1700000000)};
};

TEST_F(AvatarsTest, IndexMatchesHandlesByKeyPostersFirst) {
    AddressBookWriter icloud(AddressBookWriter::sourcePath(home(), "a-icloud"));
    AddressBookWriter local(AddressBookWriter::sourcePath(home(), "b-local"));
    std::string photo = AddressBookWriter::inlineImage(png({200, 0, 0}));
    int64_t ada = icloud.add({.first = "Ada",
                              .phones = {"+1 555 010 0142", "+15550199"},
                              .emails = {"ada@example.com"},
                              .image = photo,
                              .thumbnail = AddressBookWriter::inlineImage("thumb")});
    int64_t lin = icloud.add({.first = "Lin", .phones = {"5550100177"}, .image = photo});
    // The same number in a later source: the first source's record keeps it.
    local.add({.first = "Other", .phones = {"(555) 010-0177"}, .image = photo});
    local.add({.first = "No photo", .phones = {"+15550111"}});
    std::string posterFile = poster("ada-poster-ad", png({0, 200, 0}));
    NickNameCacheWriter cards(cache());
    cards.put("+15550100142", NickNameCacheWriter::card("Ada", std::nullopt, std::nullopt, posterFile));

    Avatars avatars(home(), test::transcoder(), clock());
    std::vector<ChatDatabase::GroupPhoto> groups{{"iMessage;+;chat1", poster("group.png", png({0, 0, 200}))}};
    auto index = avatars.index({"+15550100142", "(555) 010-0142", "Ada@Example.com", "+15550199",
                                "+15550100177", "+15550111", "stranger@example.com", ""},
                               groups);

    std::string salt = std::to_string(photo.size()) + "/6";
    std::string posterTag = Avatars::tag(Avatars::Origin::file(posterFile), salt);
    std::string adaBook = Avatars::tag(Avatars::Origin::addressBook(icloud.path(), ada), salt);
    EXPECT_EQ(index.handles,
              (std::map<std::string, std::string>{
                  {"+15550100142", posterTag},
                  {"(555) 010-0142", posterTag},
                  {"Ada@Example.com", adaBook},
                  {"+15550199", adaBook},
                  {"+15550100177", Avatars::tag(Avatars::Origin::addressBook(icloud.path(), lin),
                                                std::to_string(photo.size()) + "/0")},
              }));
    EXPECT_EQ(index.chats.size(), 1u);
    auto json = index.toJSON();
    EXPECT_EQ(json["count"], 6);
    EXPECT_EQ(json["handles"]["Ada@Example.com"], adaBook);
    EXPECT_EQ(posterTag.size(), 16u);
    EXPECT_EQ(posterTag.find_first_not_of("0123456789abcdef"), std::string::npos);

    // One picture of each origin, square and of the fixed size, in the colour of its source.
    struct Case {
        std::string key;
        std::vector<double> colour;
    };
    const Case pictures[] = {{"handle:(555) 010-0142", {0, 200, 0}},
                             {"handle:+15550199", {200, 0, 0}},
                             {"chat:iMessage;+;chat1", {0, 0, 200}}};
    for (const auto& c : pictures) {
        auto made = avatars.image(c.key);
        ASSERT_TRUE(made && *made) << c.key;
        const auto& image = **made;
        EXPECT_EQ(image.mimeType, "image/jpeg");
        auto decoded = test::decoded(image.bytes);
        EXPECT_EQ(decoded.width(), 256);
        EXPECT_EQ(decoded.height(), 256);
        EXPECT_TRUE(test::near(test::pixelOf(image.bytes, 128, 128), c.colour)) << c.key;
    }
    EXPECT_FALSE(avatars.image("handle:+15550111").value());
    EXPECT_FALSE(avatars.image("handle:+15550100142 ").value());
}

TEST_F(AvatarsTest, PicturesWaitForTheFirstBuild) {
    Avatars avatars(home(), test::transcoder(), clock());
    EXPECT_FALSE(avatars.image("chat:iMessage;+;chat1").value());
}

TEST_F(AvatarsTest, IndexIsReusedForFiveMinutesAndTagsFollowTheFiles) {
    std::string group = poster("group.png", png({0, 0, 200}));
    Avatars avatars(home(), test::transcoder(), clock());
    auto first = avatars.index({}, {{"chat-a", group}});
    // A new group photo within five minutes is not picked up.
    now += std::chrono::seconds(299);
    EXPECT_EQ(avatars.index({}, {{"chat-a", group}, {"chat-b", group}}), first);

    now += std::chrono::seconds(1);
    auto second = avatars.index({}, {{"chat-a", group}, {"chat-b", group}});
    EXPECT_EQ(second.chats.size(), 2u);
    EXPECT_EQ(second.chats.at("chat-a"), first.chats.at("chat-a")); // unchanged file, same tag

    // Another instance (a restart) gives the same tag; a replaced file a new one.
    EXPECT_EQ(Avatars(home(), test::transcoder(), clock()).index({}, {{"chat-a", group}}).chats.at("chat-a"),
              first.chats.at("chat-a"));
    fs::last_write_time(group, fs::last_write_time(group) + std::chrono::seconds(5));
    now += std::chrono::seconds(300);
    EXPECT_NE(avatars.index({}, {{"chat-a", group}}).chats.at("chat-a"), first.chats.at("chat-a"));
}

TEST_F(AvatarsTest, StoredImageColumns) {
    std::string database = dir.file("Sources/X/AddressBook-v22.abcddb");
    AddressBookWriter book(database);
    book.writeExternal("1A2B-photo", "external bytes");
    fs::create_directories(dir.file("Sources/X/secret"));
    test::writeWholeFile(dir.file("Sources/X/secret/key"), "secret");
    struct Case {
        std::string stored;
        std::optional<std::string> image;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"\x01", std::nullopt},
        {"\x01inline", "inline"},
        {AddressBookWriter::externalImage("1A2B-photo"), "external bytes"},
        {std::string("\x02") + "1A2B-photo", "external bytes"}, // no terminating zero
        {AddressBookWriter::externalImage("missing"), std::nullopt},
        {AddressBookWriter::externalImage(""), std::nullopt},
        {AddressBookWriter::externalImage("../../secret/key"), std::nullopt},
        {AddressBookWriter::externalImage(".."), std::nullopt},
        {AddressBookWriter::externalImage("/etc/passwd"), std::nullopt},
        {"\xFF\xD8raw", "\xFF\xD8raw"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Avatars::decodeImageColumn(bytesOf(c.stored), database), c.image) << c.stored;
}

TEST_F(AvatarsTest, PosterPathsStayInTheCacheDirectory) {
    std::string good = poster("good-ad", "x");
    poster("not-a-poster", "x");
    fs::create_directories(dir.file("elsewhere"));
    test::writeWholeFile(dir.file("elsewhere/stolen-ad"), "x");
    fs::create_symlink(dir.file("elsewhere/stolen-ad"), cache() + "/link-ad");
    struct Case {
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {good, true},
        {cache() + "/not-a-poster", false},
        {cache() + "/missing-ad", false},
        {dir.file("elsewhere/stolen-ad"), false},
        {cache() + "/../../elsewhere/stolen-ad", false},
        {cache() + "/./good-ad", false},
        {cache() + "/link-ad", false},
        {cache() + "-other/good-ad", false},
    };
    for (const auto& c : cases) {
        auto archive = NickNameCacheWriter::card("Someone", std::nullopt, std::nullopt, c.path);
        EXPECT_EQ(Avatars::posterPath(archive, cache()), c.accepted ? std::optional(c.path) : std::nullopt)
            << c.path;
    }
    EXPECT_FALSE(Avatars::posterPath(bytesOf(std::string(64, '\x07')), cache()));
}

TEST_F(AvatarsTest, BrokenSourcesGiveNoPictures) {
    AddressBookWriter tableless(AddressBookWriter::sourcePath(home(), "tableless"));
    tableless.execute("DROP TABLE ZABCDPHONENUMBER;");
    fs::create_directories(fs::path(AddressBookWriter::sourcePath(home(), "noise")).parent_path());
    test::writeWholeFile(AddressBookWriter::sourcePath(home(), "noise"), std::string(2048, '\x33'));
    NickNameCacheWriter cards(cache());
    cards.put("+15550188", {'n', 'o', 'p', 'e'});
    Avatars avatars(home(), test::transcoder(), clock());
    EXPECT_EQ(avatars.index({"+15550188"}, {}), AvatarIndex{});
    EXPECT_TRUE(Avatars::addressBookPhotos({tableless.path(), AddressBookWriter::sourcePath(home(), "noise")})
                    .empty());
    EXPECT_FALSE(Avatars::addressBookImage(tableless.path(), 1));
}

} // namespace
} // namespace quorvel

/*
 * Checks how ChatDatabase::groupPhotos() gets from a conversation to its photo file: the
 * groupPhotoGuid in a chat row's properties names an attachment row, whose filename has to lead to
 * a file on disk. The fixture writes these three parts through separate helpers, so a test can
 * leave out or spoil one link of the chain and expect that conversation to be missing from the
 * list. Rows and files are written before the database is opened for reading.
 */
#include "MessagesFixture.h"
#include "support/ResultValue.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <plist/plist.h>

namespace quorvel {
namespace {

using GroupPhoto = ChatDatabase::GroupPhoto;

// A chat.properties value: a dictionary, written as a binary or an XML property list.
std::vector<uint8_t> properties(const std::vector<std::pair<std::string, std::string>>& strings,
                                bool xml = false) {
    // The dictionary takes ownership of the values put into it, so the one plist_free() at the end
    // releases them too.
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : strings)
        plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    plist_dict_set_item(dict, "shouldForceToSMS", plist_new_bool(0));
    char* bytes = nullptr;
    uint32_t length = 0;
    xml ? plist_to_xml(dict, &bytes, &length) : plist_to_bin(dict, &bytes, &length);
    // Copied out before the buffer is freed, and by length, since a binary property list may
    // contain zero bytes.
    std::vector<uint8_t> out(bytes, bytes + length);
    xml ? plist_to_xml_free(bytes) : plist_to_bin_free(bytes);
    plist_free(dict);
    return out;
}

// Gives two digits for each byte, high half first, as SQLite's X'...' blob literals need them:
// 0xAF becomes "AF". An empty vector gives an empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

class GroupPhotosTest : public ::testing::Test {
protected:
    // The second argument is spliced in as an SQL expression, so the caller brings the quotes:
    // X'...' for a blob, '...' for text. With nullopt the column stays as addChat() left it.
    int64_t chatWith(const std::string& guid, const std::optional<std::string>& propertiesSQL) {
        int64_t id = fx.writer().addChat({.guid = guid, .style = sample::MessagesDatabaseWriter::groupStyle});
        if (propertiesSQL)
            fx.writer().execute("UPDATE chat SET properties = " + *propertiesSQL +
                                " WHERE ROWID = " + std::to_string(id) + ";");
        return id;
    }
    int64_t chatNaming(const std::string& guid, const std::string& photoGuid, bool xml = false) {
        return chatWith(guid, "X'" + hex(properties({{"groupPhotoGuid", photoGuid}}, xml)) + "'");
    }
    // Returns the absolute path. The temporary stream is closed at the end of its statement, so
    // the file is complete when the caller goes on.
    std::string photoFile(const std::string& name) {
        std::string path = fx.home() + "/Library/Messages/Attachments/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "jpeg";
        return path;
    }
    void attachmentRow(const std::string& guid, const std::optional<std::string>& filename) {
        int64_t message = fx.writer().addMessage({.text = "photo"});
        fx.writer().addAttachment(message, {.guid = guid, .filename = filename, .mimeType = "image/jpeg"});
    }

    test::MessagesFixture fx;
};

TEST_F(GroupPhotosTest, EachConversationWhosePhotoFileExistsInRowOrder) {
    // The stored paths begin with "~", the home directory the agent runs in.
    ASSERT_EQ(setenv("HOME", fx.home().c_str(), 1), 0);
    std::string first = photoFile("aa/first.jpeg");
    std::string second = photoFile("bb/second.jpeg");
    attachmentRow("P-first", "~/Library/Messages/Attachments/aa/first.jpeg");
    attachmentRow("P-second", second);
    attachmentRow("P-gone", fx.home() + "/Library/Messages/Attachments/gone.jpeg");
    attachmentRow("P-no-path", std::nullopt);

    // The chats are added in the opposite order to their attachments, so the expected list tells
    // the order of chat rows from that of attachment rows. This blob is XML, the one for
    // chat-first is binary.
    chatNaming("chat-second", "P-second", true);
    chatWith("chat-none", std::nullopt);
    chatNaming("chat-first", "P-first");
    chatNaming("chat-gone", "P-gone");
    chatNaming("chat-no-row", "P-unknown");
    chatNaming("chat-no-path", "P-no-path");
    chatNaming("chat-empty", "");
    // P-first leads to an existing file, so it is the key alone that keeps this chat out.
    chatWith("chat-other-keys", "X'" + hex(properties({{"lastSeenMessageGuid", "P-first"}})) + "'");
    chatWith("chat-garbage", "X'00FF00FF'");
    chatWith("chat-text", "'groupPhotoGuid'");
    // The eight-byte header of a binary property list with nothing after it.
    chatWith("chat-array", "X'" + hex(std::vector<uint8_t>{'b', 'p', 'l', 'i', 's', 't', '0', '0'}) + "'");

    auto photos = test::must(fx.openDatabase()->groupPhotos());
    // The path stored with "~" is expected back as the absolute one.
    EXPECT_EQ(photos, (std::vector<GroupPhoto>{{"chat-second", second}, {"chat-first", first}}));
}

TEST_F(GroupPhotosTest, NoConversationPropertiesGiveAnEmptyList) {
    chatWith("plain", std::nullopt);
    EXPECT_TRUE(test::must(fx.openDatabase()->groupPhotos()).empty());
    // Nor does a database without a single conversation fail.
    test::MessagesFixture empty;
    EXPECT_TRUE(test::must(empty.openDatabase()->groupPhotos()).empty());
}

TEST(GroupPhotosRealFiles, RealConversationPropertiesNameNoPhoto) {
    auto fixtures = test::realFixturesDirectory();
    if (!fixtures)
        GTEST_SKIP() << "../shared/fixtures is not beside the source tree";
    test::MessagesFixture fx;
    for (int i = 1; i <= 4; ++i) {
        auto bytes =
            test::readWholeFile(*fixtures + "/real/chat_properties/ChatProp" + std::to_string(i) + ".plist");
        int64_t id = fx.addChat("real-" + std::to_string(i));
        fx.writer().execute("UPDATE chat SET properties = X'" + hex({bytes.begin(), bytes.end()}) +
                            "' WHERE ROWID = " + std::to_string(id) + ";");
    }
    EXPECT_TRUE(test::must(fx.openDatabase()->groupPhotos()).empty());
}

} // namespace
} // namespace quorvel

#include "people/MessagesPins.h"

#include "sample/PeopleFiles.h"
#include "support/TempDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <random>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::TempDirectory;

std::vector<uint8_t> serialised(plist_t root, bool xml) {
    char* out = nullptr;
    uint32_t length = 0;
    xml ? plist_to_xml(root, &out, &length) : plist_to_bin(root, &out, &length);
    std::vector<uint8_t> bytes(out, out + length);
    free(out);
    plist_free(root);
    return bytes;
}

std::string asText(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

const std::vector<MessagesPins::KnownChat> known{
    {"iMessage;-;ada@example.com", "ada@example.com"},
    {"iMessage;+;chat480211937", "chat480211937"},
    {"SMS;-;+15550142", "+15550142"},
    // A second conversation with the same identifier: the first one listed wins.
    {"iMessage;-;+15550142", "+15550142"},
};

TEST(MessagesPinsTest, ChatReferenceTest) {
    struct Case {
        std::string text;
        bool reference;
    };
    const Case cases[] = {
        {"iMessage;-;x", true},
        {"any;+;thing", true},
        {"chat1", true},
        {"chat", false},
        {"chatroom", false},
        {"+1555", true},
        {"+555", false}, // four characters
        {"+1555a", false},
        {"ada@example.com", true},
        {"ada @example.com", false},
        {"a@b.c", true},
        {"a@bc", false},
        {std::string(257, 'a') + "@x", false},
        {"plain words here", false},
        {"chat\xD9\xA1\xD9\xA2", true}, // digits of another script count as numbers
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessagesPins::looksLikeChatReference(c.text), c.reference) << c.text;
}

TEST(MessagesPinsTest, PrintableRuns) {
    const std::string data =
        std::string("ab\x01") + "hello" + std::string("\x00", 1) + "wide run!" + "\x7F" + "tail5";
    auto runs = MessagesPins::printableRuns({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, 5);
    // A run of exactly the minimum at the very end is kept; "ab" is too short.
    EXPECT_EQ(runs, (std::vector<std::string>{"hello", "wide run!", "tail5"}));
    EXPECT_TRUE(MessagesPins::printableRuns({}, 5).empty());
}

TEST(MessagesPinsTest, ResolvesCaseInsensitivelyOnceInFirstMentionOrder) {
    auto result = MessagesPins::resolve({"IMESSAGE;+;CHAT480211937", "ada@example.com", "nobody@example.com",
                                         "chat480211937", "iMessage;-;ada@example.com", "+15550142"},
                                        known);
    EXPECT_TRUE(result.available);
    EXPECT_EQ(result.chatGuids, (std::vector<std::string>{"iMessage;+;chat480211937",
                                                          "iMessage;-;ada@example.com", "SMS;-;+15550142"}));
    EXPECT_FALSE(result.detail);
    EXPECT_EQ(JSONCoding::encode(result.toJSON()),
              R"({"available":true,"chat_guids":["iMessage;+;chat480211937","iMessage;-;ada@example.com",)"
              R"("SMS;-;+15550142"]})");
}

TEST(MessagesPinsTest, ReadsSampleFilesInBothFormats) {
    for (bool xml : {false, true}) {
        TempDirectory dir;
        std::string path = dir.file("pins.plist");
        test::writeWholeFile(
            path, asText(sample::PinFile::bytes({"iMessage;+;chat480211937", "ada@example.com"}, xml)));
        auto result = MessagesPins::read(path, known);
        EXPECT_EQ(result.chatGuids,
                  (std::vector<std::string>{"iMessage;+;chat480211937", "iMessage;-;ada@example.com"}))
            << (xml ? "xml" : "binary");
    }
}

// Listing every conversation is slow on a large database: it waits for a pin file to match.
TEST(MessagesPinsTest, AsksForTheConversationsOnlyWhenThereIsAPinFile) {
    TempDirectory dir;
    int asked = 0;
    auto conversations = [&] {
        ++asked;
        return known;
    };
    EXPECT_EQ(MessagesPins::read(dir.file("none.plist"), conversations).detail, MessagesPins::noFileText);
    EXPECT_EQ(asked, 0);
    std::string path = dir.file("pins.plist");
    test::writeWholeFile(path, asText(sample::PinFile::bytes({"ada@example.com"}, false)));
    EXPECT_EQ(MessagesPins::read(path, conversations).chatGuids,
              (std::vector<std::string>{"iMessage;-;ada@example.com"}));
    EXPECT_EQ(asked, 1);
}

TEST(MessagesPinsTest, SameConversationByGuidKeyAndDataIsListedOnce) {
    plist_t root = plist_new_dict();
    plist_t list = plist_new_array();
    const std::string blob = std::string("\x02\x84", 2) + "chat480211937";
    plist_array_append_item(list, plist_new_data(blob.data(), blob.size()));
    plist_array_append_item(list, plist_new_string("IMESSAGE;-;ADA@EXAMPLE.COM"));
    plist_dict_set_item(root, "a-list", list);
    // A key that names a conversation counts too.
    plist_dict_set_item(root, "iMessage;+;chat480211937", plist_new_uint(1));
    plist_dict_set_item(root, "when", plist_new_date(1000, 0));
    auto candidates = MessagesPins::collect(serialised(root, false));
    ASSERT_TRUE(candidates);
    auto result = MessagesPins::resolve(*candidates, known);
    ASSERT_EQ(result.chatGuids.size(), 2u);
    EXPECT_EQ(std::count(result.chatGuids.begin(), result.chatGuids.end(), "iMessage;+;chat480211937"), 1);
}

TEST(MessagesPinsTest, EachFailureHasItsDetail) {
    TempDirectory dir;
    std::mt19937 random(7);
    std::string noise;
    for (int i = 0; i < 4096; ++i)
        noise.push_back(static_cast<char>(random()));
    test::writeWholeFile(dir.file("noise.plist"), noise);
    test::writeWholeFile(dir.file("numbers.plist"), [] {
        plist_t root = plist_new_array();
        plist_array_append_item(root, plist_new_uint(42));
        plist_array_append_item(root, plist_new_date(100, 0));
        plist_array_append_item(root, plist_new_string("nothing pinned here"));
        return asText(serialised(root, true));
    }());
    test::writeWholeFile(dir.file("unreadable.plist"), asText(sample::PinFile::bytes({"ada@example.com"})));
    fs::permissions(dir.file("unreadable.plist"), fs::perms::none);
    fs::create_directory(dir.file("directory.plist"));
    bool canStillRead = fs::exists(dir.file("unreadable.plist")) &&
                        !test::readWholeFile(dir.file("unreadable.plist")).empty();

    struct Case {
        std::string file;
        const char* detail;
    };
    std::vector<Case> cases{
        {"missing.plist", MessagesPins::noFileText},
        {"noise.plist", MessagesPins::unknownFormatText},
        {"numbers.plist", MessagesPins::nothingMatchedText},
        {"directory.plist", MessagesPins::unreadableText},
    };
    if (!canStillRead) // running as root reads it anyway
        cases.push_back({"unreadable.plist", MessagesPins::unreadableText});
    for (const auto& c : cases) {
        auto result = MessagesPins::read(dir.file(c.file), known);
        EXPECT_FALSE(result.available) << c.file;
        EXPECT_TRUE(result.chatGuids.empty()) << c.file;
        EXPECT_EQ(result.detail, c.detail) << c.file;
    }
    fs::permissions(dir.file("unreadable.plist"), fs::perms::owner_all);
}

// Nested arrays with a reference at the bottom, written by hand: as binary (one object per level) and XML.
std::string nestedBinary(size_t depth) {
    std::string body = "bplist00";
    std::vector<uint32_t> offsets;
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    for (size_t i = 0; i < depth; ++i) {
        offsets.push_back(static_cast<uint32_t>(body.size()));
        body += "\xA1" + be32(static_cast<uint32_t>(i + 1));
    }
    offsets.push_back(static_cast<uint32_t>(body.size()));
    const std::string reference = "chat480211937";
    body += static_cast<char>(0x50 | reference.size()) + reference;
    uint32_t table = static_cast<uint32_t>(body.size());
    for (auto offset : offsets)
        body += be32(offset);
    std::string trailer(6, '\0');
    trailer += "\x04\x04";
    auto be64 = [&](uint64_t v) { return std::string(4, '\0') + be32(static_cast<uint32_t>(v)); };
    body += trailer + be64(offsets.size()) + be64(0) + be64(table);
    return body;
}

std::string nestedXML(size_t depth) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
    for (size_t i = 0; i < depth; ++i)
        text += "<array>";
    text += "<string>chat480211937</string>";
    for (size_t i = 0; i < depth; ++i)
        text += "</array>";
    return text + "</plist>";
}

TEST(MessagesPinsTest, DeeplyNestedFilesAreRefusedWithoutCrashing) {
    TempDirectory dir;
    struct Case {
        std::string name;
        std::string bytes;
        bool readable;
    };
    const Case cases[] = {
        {"binary-shallow", nestedBinary(40), true},
        {"xml-shallow", nestedXML(40), true},
        {"binary-deep", nestedBinary(300000), false},
        {"xml-deep", nestedXML(300000), false},
        // An array that holds itself twice.
        {"binary-cycle",
         std::string("bplist00\xA2\x00\x00\x08", 12) + std::string(6, '\0') + "\x01\x01" +
             std::string(7, '\0') + "\x01" + std::string(16, '\0') + std::string(7, '\0') + "\x0B",
         false},
    };
    for (const auto& c : cases) {
        test::writeWholeFile(dir.file(c.name), c.bytes);
        auto result = MessagesPins::read(dir.file(c.name), known);
        if (c.readable) {
            EXPECT_EQ(result.chatGuids, std::vector<std::string>{"iMessage;+;chat480211937"}) << c.name;
        } else {
            EXPECT_EQ(result.detail, MessagesPins::unknownFormatText) << c.name;
        }
    }
}

} // namespace
} // namespace quorvel

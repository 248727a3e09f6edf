/*
 * Fixes the JSON form of the message records: which keys appear, in which order and with which
 * values. Each test builds a record in memory, calls toJSON and compares either the encoded string
 * or the list of keys, so no database or router takes part. Optional fields without a value leave
 * out their key, whereas plain flags, counters and lists are written even when false, zero or
 * empty.
 */
#include "messages/ChatSummary.h"
#include "messages/HandleInfo.h"
#include "messages/Message.h"
#include "messages/ReadState.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Collects the keys in the order the object iterates them, so comparing the result checks order as
// well as presence, and an extra key fails too.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// Turns whole seconds since 1970 into a Date; 1700000000 is encoded as 2023-11-14T22:13:20Z.
Date unix(int64_t seconds) {
    return Date(std::chrono::seconds(seconds));
}

TEST(MessageJSON, AMessageWithOnlyRequiredFieldsEncodesIdGuidFlagsDateAndAnEmptyAttachmentList) {
    // Fields that are not named keep their defaults. The date is not optional, so it appears as
    // the start of 1970 rather than being left out, and the attachments appear as an empty list.
    Message message{.id = 7, .guid = "G"};
    EXPECT_EQ(JSONCoding::encode(message.toJSON()),
              R"({"id":7,"guid":"G","is_from_me":false,"is_read":false,"is_delivered":false,"is_sent":false,)"
              R"("is_audio_message":false,"date":"1970-01-01T00:00:00Z","attachments":[]})");
}

TEST(MessageJSON, AFullMessageEncodesEveryKeyInOrder) {
    // Gives every optional field a value so that none of the keys can be missing. The spam flag is
    // set to false on purpose: its key must appear for a known false and be left out only when
    // nothing is known.
    Message message{.id = 1,
                    .guid = "G",
                    .chatGuid = "c",
                    .chatId = 2,
                    .text = "t",
                    .subject = "s",
                    .handle = "h",
                    .service = "iMessage",
                    .isFromMe = true,
                    .date = unix(1700000000),
                    .dateRead = unix(1700000001),
                    .dateDelivered = unix(1700000002),
                    .threadOriginatorGuid = "o",
                    .replyToGuid = "r",
                    .associatedMessageGuid = "a",
                    .associatedMessageType = 2001,
                    .expressiveSendStyleId = "e",
                    .balloonBundleId = "b",
                    .isSpam = false,
                    .linkPreview =
                        LinkPreview{.url = "https://example.com/a", .title = "T", .imageAttachmentId = 9},
                    .attachments = {Attachment{.id = 9, .url = Attachment::urlFor(9)}}};
    Json json = message.toJSON();
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"id",
                                                      "guid",
                                                      "chat_guid",
                                                      "chat_id",
                                                      "text",
                                                      "subject",
                                                      "handle",
                                                      "service",
                                                      "is_from_me",
                                                      "is_read",
                                                      "is_delivered",
                                                      "is_sent",
                                                      "is_audio_message",
                                                      "date",
                                                      "date_read",
                                                      "date_delivered",
                                                      "thread_originator_guid",
                                                      "reply_to_guid",
                                                      "associated_message_guid",
                                                      "associated_message_type",
                                                      "expressive_send_style_id",
                                                      "balloon_bundle_id",
                                                      "is_spam",
                                                      "link_preview",
                                                      "attachments"}));
    // One second after 1700000000, so the value also shows that the read date has not been mixed
    // up with the message date or the delivery date.
    EXPECT_EQ(json["date_read"], "2023-11-14T22:13:21Z");
    // The same rule holds inside nested objects: only the three fields that were given a value are
    // written.
    EXPECT_EQ(JSONCoding::encode(json["link_preview"]),
              R"({"url":"https://example.com/a","title":"T","image_attachment_id":9})");
    // The name and type of the attachment are optional and disappear, while the guid is a plain
    // string and stays as an empty one. The size and the sticker flag keep their keys in the same
    // way.
    EXPECT_EQ(JSONCoding::encode(json["attachments"]),
              R"([{"id":9,"guid":"","total_bytes":0,"is_sticker":false,"url":"/api/v1/attachments/9"}])");
}

TEST(AttachmentJSON, EncodesEveryKeyInOrderWithPlainSlashes) {
    // The values are given by position, so this depends on the order in which the fields are
    // declared; a new field in the middle would shift the rest.
    Attachment attachment{1,    "A",  "IMG 1.heic",         "image/heic", "public.heic",
                          2048, true, Attachment::urlFor(1)};
    // JSON allows a slash to be written with a backslash before it. Comparing the whole string
    // makes sure that the types and the URL keep plain slashes, and that the space in the file
    // name is left alone.
    EXPECT_EQ(JSONCoding::encode(attachment.toJSON()),
              R"({"id":1,"guid":"A","filename":"IMG 1.heic","mime_type":"image/heic","uti":"public.heic",)"
              R"("total_bytes":2048,"is_sticker":true,"url":"/api/v1/attachments/1"})");
}

TEST(ChatSummaryJSON, AConversationWithoutMessagesHasNoLastMessageKeys) {
    // Neither a display name nor a filter flag is set, so these keys are missing as well. The
    // group flag and the unread count are not optional and show their false and 0.
    ChatSummary chat{
        .id = 3, .guid = "g", .chatIdentifier = "+1555", .service = "SMS", .participants = {"+1555"}};
    EXPECT_EQ(JSONCoding::encode(chat.toJSON()),
              R"({"id":3,"guid":"g","chat_identifier":"+1555","service":"SMS","is_group":false,)"
              R"("participants":["+1555"],"unread_count":0})");
}

TEST(ChatSummaryJSON, AFullConversationEncodesEveryKeyInOrder) {
    // Also filled by position: 10 is the id of the last message and 4 the unread count. The filter
    // flag is false but set, so its key is expected.
    ChatSummary chat{3,    "g",  "chat1", "Team", "iMessage", true, {"a", "b"}, 10, unix(1700000000),
                     "hi", true, 4,       false,  true};
    EXPECT_EQ(
        keysOf(chat.toJSON()),
        (std::vector<std::string>{"id", "guid", "chat_identifier", "display_name", "service", "is_group",
                                  "participants", "last_message_id", "last_message_date", "last_message_text",
                                  "last_message_is_from_me", "unread_count", "is_filtered", "is_junk"}));
}

TEST(SmallRecordsJSON, HandleInfoAndReadStateEncodeTheirKeys) {
    // The address and its uncanonicalized form differ only in case here, which shows that each one
    // is written unchanged under its own key.
    EXPECT_EQ(
        JSONCoding::encode(HandleInfo{1, "a@example.com", "iMessage", "A@example.com"}.toJSON()),
        R"({"id":1,"address":"a@example.com","service":"iMessage","uncanonicalized_id":"A@example.com"})");
    // The read date has a value and is written; the nullopt after it leaves no key behind.
    EXPECT_EQ(
        JSONCoding::encode(ReadState{5, "c", true, true, false, unix(1700000000), std::nullopt}.toJSON()),
        R"({"id":5,"chat_guid":"c","is_from_me":true,"is_read":true,"is_delivered":false,)"
        R"("date_read":"2023-11-14T22:13:20Z"})");
}

} // namespace
} // namespace quorvel

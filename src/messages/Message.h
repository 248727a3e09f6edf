#pragma once

#include "base/JSONCoding.h"
#include "messages/Attachment.h"
#include "messages/LinkPreview.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// One message, as message lists and the "message" event carry it.
struct Message {
    int64_t id = 0;
    std::string guid{};
    std::optional<std::string> chatGuid{};
    std::optional<int64_t> chatId{};
    std::optional<std::string> text{};
    std::optional<std::string> subject{};
    std::optional<std::string> handle{};
    std::optional<std::string> service{};
    bool isFromMe = false;
    bool isRead = false;
    bool isDelivered = false;
    bool isSent = false;
    bool isAudioMessage = false;
    Date date{};
    std::optional<Date> dateRead{};
    std::optional<Date> dateDelivered{};
    std::optional<std::string> threadOriginatorGuid{};
    std::optional<std::string> replyToGuid{};
    std::optional<std::string> associatedMessageGuid{};
    std::optional<int64_t> associatedMessageType{};
    std::optional<std::string> expressiveSendStyleId{};
    std::optional<std::string> balloonBundleId{};
    std::optional<bool> isSpam{};
    std::optional<LinkPreview> linkPreview{};
    std::vector<Attachment> attachments{};

    Json toJSON() const;
    bool operator==(const Message&) const = default;
};

// The messages of a page, each once however many rows (one for each of its conversations) it has there:
// a message's rows come together.
size_t countMessages(const std::vector<Message>& page);

} // namespace quorvel

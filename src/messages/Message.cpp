/*
 * Counts the distinct messages among a page's rows and writes a message as JSON.
 */
#include "messages/Message.h"

namespace quorvel {

// Each row is compared only with the one before it, so a message's rows must be adjacent: ids 7,
// 7, 9 count as 2, but 7, 9, 7 would count as 3.
size_t countMessages(const std::vector<Message>& page) {
    size_t count = 0;
    for (size_t i = 0; i < page.size(); ++i)
        if (i == 0 || page[i].id != page[i - 1].id)
            ++count;
    return count;
}

Json Message::toJSON() const {
    // The 25 matches the keys: 23 in the chain, then the link preview and the attachments.
    JSONObject object(25);
    object.set("id", id)
        .set("guid", guid)
        .set("chatGuid", chatGuid)
        .set("chatId", chatId)
        .set("text", text)
        .set("subject", subject)
        .set("handle", handle)
        .set("service", service)
        .set("isFromMe", isFromMe)
        .set("isRead", isRead)
        .set("isDelivered", isDelivered)
        .set("isSent", isSent)
        .set("isAudioMessage", isAudioMessage)
        .set("date", date)
        .set("dateRead", dateRead)
        .set("dateDelivered", dateDelivered)
        .set("threadOriginatorGuid", threadOriginatorGuid)
        .set("replyToGuid", replyToGuid)
        .set("associatedMessageGuid", associatedMessageGuid)
        .set("associatedMessageType", associatedMessageType)
        .set("expressiveSendStyleId", expressiveSendStyleId)
        .set("balloonBundleId", balloonBundleId)
        .set("isSpam", isSpam);
    // Without a preview the key is not set at all.
    if (linkPreview)
        object.setJSON("linkPreview", linkPreview->toJSON());
    object.setList("attachments", attachments);
    return std::move(object).json();
}

} // namespace quorvel

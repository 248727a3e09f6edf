#include "messages/ChatSummary.h"

namespace quorvel {

Json ChatSummary::toJSON() const {
    return JSONObject(14)
        .set("id", id)
        .set("guid", guid)
        .set("chatIdentifier", chatIdentifier)
        .set("displayName", displayName)
        .set("service", service)
        .set("isGroup", isGroup)
        .setList("participants", participants)
        .set("lastMessageId", lastMessageId)
        .set("lastMessageDate", lastMessageDate)
        .set("lastMessageText", lastMessageText)
        .set("lastMessageIsFromMe", lastMessageIsFromMe)
        .set("unreadCount", unreadCount)
        .set("isFiltered", isFiltered)
        .set("isJunk", isJunk)
        .json();
}

} // namespace quorvel

/*
 * Builds the JSON object field by field, handing the optional guid and dates to the builder even
 * when absent.
 */
#include "messages/ReadState.h"

namespace quorvel {

Json ReadState::toJSON() const {
    return JSONObject()
        .set("id", id)
        .set("chatGuid", chatGuid)
        .set("isFromMe", isFromMe)
        .set("isRead", isRead)
        .set("isDelivered", isDelivered)
        .set("dateRead", dateRead)
        .set("dateDelivered", dateDelivered)
        .json();
}

} // namespace quorvel

/*
 * Builds the hello event's JSON, where the reset key appears only when true; its absence means
 * false.
 */
#include "service/HelloEvent.h"

namespace quorvel {

Json HelloEvent::toJSON() const {
    Json json = JSONObject()
                    .set("serverId", serverId)
                    .set("latestMessageId", latestMessageId)
                    .set("version", version)
                    .json();
    if (reset)
        json["reset"] = true;
    return json;
}

} // namespace quorvel

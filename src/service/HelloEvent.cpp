#include "service/HelloEvent.h"

namespace quorvel {

Json HelloEvent::toJSON() const {
    return JSONObject()
        .set("serverId", serverId)
        .set("latestMessageId", latestMessageId)
        .set("version", version)
        .json();
}

} // namespace quorvel

/*
 * Converts a read mark to and from JSON under the same four keys; reading needs chatGuid, readToId
 * and at, while clientId may be left out.
 */
#include "sending/ReadMark.h"

namespace quorvel {

Json ReadMark::toJSON() const {
    return JSONObject()
        .set("chatGuid", chatGuid)
        .set("readToId", readToId)
        .set("at", at)
        .set("clientId", clientId)
        .json();
}

ReadMark ReadMark::fromJSON(const Json& json) {
    JSONFields fields(json);
    ReadMark mark;
    mark.chatGuid = fields.requiredString("chatGuid");
    mark.readToId = fields.requiredInt("readToId");
    mark.at = fields.requiredDate("at");
    mark.clientId = fields.optionalString("clientId");
    return mark;
}

} // namespace quorvel

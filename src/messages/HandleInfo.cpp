/*
 * Writes an address record as a JSON object with one key per field.
 */
#include "messages/HandleInfo.h"

namespace quorvel {

Json HandleInfo::toJSON() const {
    return JSONObject()
        .set("id", id)
        .set("address", address)
        .set("service", service)
        .set("uncanonicalizedId", uncanonicalizedId)
        .json();
}

} // namespace quorvel

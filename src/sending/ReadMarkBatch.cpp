/*
 * Decodes a read-mark report as a whole: one item with a missing or mistyped key throws and no
 * batch is returned, while an empty list gives an empty batch.
 */
#include "sending/ReadMarkBatch.h"

namespace quorvel {

ReadMarkBatch ReadMarkBatch::fromJSON(const Json& json) {
    JSONFields fields(json);
    const Json& items = fields.requiredValue("items");
    if (!items.is_array())
        throw JSONCoding::DecodingError("the value of \"items\" is not a list");
    ReadMarkBatch batch;
    batch.items.reserve(items.size());
    for (const Json& entry : items) {
        JSONFields item(entry);
        batch.items.push_back(Item{item.requiredIdentifier("chatGuid"), item.requiredInt("readToId")});
    }
    batch.clientId = fields.optionalIdentifier("clientId");
    return batch;
}

} // namespace quorvel

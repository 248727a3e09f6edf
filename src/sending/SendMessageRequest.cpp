/*
 * Decodes a send request without requiring any field, so a body that names no target or content
 * passes here and is turned down by MessageSender::send.
 */
#include "sending/SendMessageRequest.h"

namespace quorvel {

SendMessageRequest SendMessageRequest::fromJSON(const Json& json) {
    JSONFields fields(json);
    SendMessageRequest request;
    request.chatGuid = fields.optionalIdentifier("chatGuid");
    request.handle = fields.optionalIdentifier("handle");
    request.service = fields.optionalIdentifier("service");
    request.text = fields.optionalString("text");
    request.uploadToken = fields.optionalIdentifier("attachmentPath");
    return request;
}

} // namespace quorvel

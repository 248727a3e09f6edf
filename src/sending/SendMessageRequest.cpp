#include "sending/SendMessageRequest.h"

namespace quorvel {

SendMessageRequest SendMessageRequest::decode(std::string_view body) {
    JSONFields fields(JSONCoding::decode(body));
    SendMessageRequest request;
    request.chatGuid = fields.optionalString("chatGuid");
    request.handle = fields.optionalString("handle");
    request.service = fields.optionalString("service");
    request.text = fields.optionalString("text");
    request.uploadToken = fields.optionalString("attachmentPath");
    return request;
}

} // namespace quorvel

#pragma once

#include "base/JSONCoding.h"
#include "messages/Message.h"

#include <optional>
#include <string>

namespace quorvel {

// The answer to a successful send: the conversation it went to and the sent message, when they were found.
struct SendMessageResponse {
    bool ok = true;
    std::optional<std::string> chatGuid;
    std::optional<Message> message;

    Json toJSON() const {
        JSONObject object;
        object.set("ok", ok).set("chatGuid", chatGuid);
        if (message)
            object.setJSON("message", message->toJSON());
        return std::move(object).json();
    }
};

} // namespace quorvel

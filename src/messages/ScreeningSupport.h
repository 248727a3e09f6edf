#pragma once

#include "base/JSONCoding.h"

namespace quorvel {

// Which message-screening marks this Mac's Messages database records.
struct ScreeningSupport {
    bool unknownSenders = false;
    bool junk = false;
    bool spamMessages = false;

    Json toJSON() const {
        return JSONObject()
            .set("unknownSenders", unknownSenders)
            .set("junk", junk)
            .set("spamMessages", spamMessages)
            .json();
    }
    bool operator==(const ScreeningSupport&) const = default;
};

} // namespace quorvel

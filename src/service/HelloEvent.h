#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <string>

namespace quorvel {

// The first event of every stream: who the agent is and how far its Messages database goes.
struct HelloEvent {
    std::string serverId;
    int64_t latestMessageId = 0;
    std::string version = QUORVEL_VERSION;
    // The client's last id belongs to a history the database no longer holds (it was restored): the
    // catch-up that follows starts where the restored file goes back to, and the client should reload.
    bool reset = false;

    Json toJSON() const;
};

} // namespace quorvel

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

    Json toJSON() const;
};

} // namespace quorvel

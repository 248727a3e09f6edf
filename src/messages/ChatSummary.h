#pragma once

#include "base/JSONCoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// One conversation of the conversation list, with its last message and unread count.
struct ChatSummary {
    int64_t id = 0;
    std::string guid{};
    std::string chatIdentifier{};
    std::optional<std::string> displayName{};
    std::string service{};
    bool isGroup = false;
    std::vector<std::string> participants{};
    std::optional<int64_t> lastMessageId{};
    std::optional<Date> lastMessageDate{};
    std::optional<std::string> lastMessageText{};
    std::optional<bool> lastMessageIsFromMe{};
    int64_t unreadCount = 0;
    std::optional<bool> isFiltered{};
    std::optional<bool> isJunk{};

    Json toJSON() const;
    bool operator==(const ChatSummary&) const = default;
};

} // namespace quorvel

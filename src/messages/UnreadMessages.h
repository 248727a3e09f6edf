#pragma once

#include "base/Result.h"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quorvel {

class SQLiteDatabase;

// The unread received messages of the database and the conversations they belong to, kept across requests
// on one connection. A conversation's unread count is then a lookup, whatever the size of the conversation
// or the age of its oldest unread message: finding each unread message's conversation costs thousands of
// index lookups on a large history, and is paid once, then only for messages that became unread since.
// Used on the database's queue only.
class UnreadMessages {
public:
    // Brings the set up to date when the database changed since the last call (or on the first); when a
    // statement fails, the set stays as it was.
    Result<void> refresh(SQLiteDatabase& db);
    // The unread received messages of each listed conversation (only those with any appear), counting in a
    // conversation with an entry in `after` only the messages above it.
    std::unordered_map<int64_t, int64_t> counts(const std::vector<int64_t>& chatIds,
                                                const std::unordered_map<int64_t, int64_t>& after = {}) const;
    // Forgets everything, for a new connection (a replaced file may reuse ids).
    void clear();

private:
    // Message id to the conversations it belongs to.
    std::unordered_map<int64_t, std::vector<int64_t>> m_chatsOfMessage;
    std::optional<int64_t> m_dataVersion;
};

} // namespace quorvel

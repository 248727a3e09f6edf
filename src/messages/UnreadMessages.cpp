#include "messages/UnreadMessages.h"

#include "sqlite/SQLiteDatabase.h"
#include "sqlite/StatementBuilder.h"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace quorvel {

namespace {

using Row = SQLiteDatabase::Row;

// Read from the unread index (is_read, is_from_me, item_type) alone.
constexpr const char* unreadIds = "SELECT ROWID AS id FROM message WHERE is_read = 0 AND is_from_me = 0 AND "
                                  "item_type = 0 ORDER BY ROWID;";

// Looked up in batches, so that no statement grows with the number of unread messages.
constexpr size_t lookupBatch = 500;

} // namespace

Result<void> UnreadMessages::refresh(SQLiteDatabase& db) {
    // data_version changes exactly when another connection committed to the file.
    auto version = db.query<int64_t>("PRAGMA data_version;", {},
                                     [](const Row& row) { return row.integer("data_version"); });
    if (!version)
        return version.error();
    std::optional<int64_t> current =
        version->empty() ? std::nullopt : std::optional<int64_t>(version->front());
    if (current && m_dataVersion == current)
        return {};

    auto ids = db.query<int64_t>(unreadIds, {}, [](const Row& row) { return row.integer("id"); });
    if (!ids)
        return ids.error();
    // Built aside, and what is known taken over only once every lookup succeeded, so that a lookup that
    // fails leaves the set as it was.
    std::unordered_map<int64_t, std::vector<int64_t>> next;
    next.reserve(ids->size());
    std::vector<int64_t> unknown;
    for (int64_t id : *ids)
        if (!m_chatsOfMessage.count(id))
            unknown.push_back(id);
    for (size_t start = 0; start < unknown.size(); start += lookupBatch) {
        StatementBuilder batch;
        batch.requireIn("message_id", {unknown.begin() + static_cast<ptrdiff_t>(start),
                                       unknown.begin() + static_cast<ptrdiff_t>(
                                                             std::min(unknown.size(), start + lookupBatch))});
        auto looked =
            db.each("SELECT message_id, chat_id FROM chat_message_join " + batch.whereClause() + ";",
                    batch.params(), [&](const Row& row) {
                        auto messageId = row.integer("message_id");
                        auto chatId = row.integer("chat_id");
                        if (messageId && chatId)
                            next[*messageId].push_back(*chatId);
                        return true;
                    });
        if (!looked)
            return looked.error();
    }
    for (int64_t id : *ids)
        if (auto known = m_chatsOfMessage.find(id); known != m_chatsOfMessage.end())
            next.emplace(id, std::move(known->second));
    // A message without a conversation yet is looked up again next time rather than remembered as none.
    m_chatsOfMessage = std::move(next);
    m_dataVersion = current;
    return {};
}

std::unordered_map<int64_t, int64_t>
UnreadMessages::counts(const std::vector<int64_t>& chatIds,
                       const std::unordered_map<int64_t, int64_t>& after) const {
    std::unordered_map<int64_t, int64_t> counts;
    if (chatIds.empty())
        return counts;
    std::unordered_set<int64_t> listed(chatIds.begin(), chatIds.end());
    for (const auto& [messageId, chats] : m_chatsOfMessage)
        for (int64_t chatId : chats) {
            if (!listed.count(chatId))
                continue;
            auto mark = after.find(chatId);
            if (mark == after.end() || messageId > mark->second)
                ++counts[chatId];
        }
    return counts;
}

void UnreadMessages::clear() {
    m_chatsOfMessage.clear();
    m_dataVersion.reset();
}

} // namespace quorvel

#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// What the clients have been given: the guid of every message id the watcher found at its start or
// published since, kept as a 64-bit digest (16 bytes a message), and the point a restored file was found
// to go back to. The watcher writes it; the event stream reads it to tell a client's last id from another
// history. It outlives the watchers of one process, since a restart makes a new one.
class DeliveredMessages {
public:
    static uint64_t digest(std::string_view guid);

    void remember(int64_t id, std::string_view guid);
    // Ascending ids, as the database lists them.
    void rememberAll(const std::vector<std::pair<int64_t, std::string>>& messages);
    // The digest of the guid given for `id`, if any was.
    std::optional<uint64_t> digestAt(int64_t id) const;
    // Every digest given, sorted, for many look-ups at once.
    std::vector<uint64_t> sortedDigests() const;

    // A restored file holds what clients have had up to `id`, and other messages (or none) above it, where
    // the history it replaced went up to `replacedThrough`.
    void noteRestoredTo(int64_t id, int64_t replacedThrough);
    std::optional<int64_t> restoredTo() const;
    // Whether `id` was given in a history a restore replaced: the same id may name a message of the new
    // one now, and nothing tells which of them a client means by it.
    bool wasReplaced(int64_t id) const;

private:
    mutable std::mutex m_lock;
    // Sorted by id, one entry per id: the guid given last under it.
    std::vector<std::pair<int64_t, uint64_t>> m_byId;
    // Guids given under an id that now names another message (a history replaced by a restore): a copy
    // put back later may hold them again, and they are not news then either.
    std::vector<uint64_t> m_replaced;
    std::optional<int64_t> m_restoredTo;
    // The ids, from and through, of each replaced history above its restore point.
    std::vector<std::pair<int64_t, int64_t>> m_replacedRanges;
};

} // namespace quorvel

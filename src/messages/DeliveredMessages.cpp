/*
 * Keeps digests in a table sorted by id, so that a look-up is a binary search and a bulk load is
 * one linear merge. Both ways of writing move a digest displaced by a different one to a side
 * list. The sorted list of digests includes that side list, so a guid once given is still found
 * after its id has gone to another message. Restore points are noted beside the table and leave it
 * as it is. One mutex guards all of this state.
 */
#include "messages/DeliveredMessages.h"

#include <algorithm>

namespace quorvel {

uint64_t DeliveredMessages::digest(std::string_view guid) {
    // FNV-1a: the same digest in every run, and guids differ in many bits.
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : guid) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

void DeliveredMessages::remember(int64_t id, std::string_view guid) {
    const uint64_t value = digest(guid);
    std::lock_guard guard(m_lock);
    // An id above the last one goes to the end without a search and keeps the table sorted.
    if (m_byId.empty() || m_byId.back().first < id) {
        m_byId.emplace_back(id, value);
        return;
    }
    // Zero is the smallest digest, so the search stops at this id's entry or, if it has none,
    // where the entry belongs: with ids 3 and 7 held, 5 stops at 7 and is inserted before it.
    auto at = std::lower_bound(m_byId.begin(), m_byId.end(), std::pair{id, uint64_t(0)});
    if (at != m_byId.end() && at->first == id) {
        if (at->second != value)
            m_replaced.push_back(at->second);
        at->second = value;
    } else
        m_byId.insert(at, {id, value});
}

void DeliveredMessages::rememberAll(const std::vector<std::pair<int64_t, std::string>>& messages) {
    std::vector<std::pair<int64_t, uint64_t>> incoming;
    incoming.reserve(messages.size());
    for (const auto& [id, guid] : messages)
        incoming.emplace_back(id, digest(guid));
    // The merge below needs both sides ascending, and looks for an equal id only in the table, so
    // the ids of one batch must be distinct.
    std::sort(incoming.begin(), incoming.end());
    std::lock_guard guard(m_lock);
    std::vector<std::pair<int64_t, uint64_t>> merged;
    merged.reserve(m_byId.size() + incoming.size());
    auto a = m_byId.begin();
    auto b = incoming.begin();
    // An id read now replaces the one remembered for it.
    while (a != m_byId.end() || b != incoming.end()) {
        if (b == incoming.end() || (a != m_byId.end() && a->first < b->first)) {
            merged.push_back(*a++);
        } else {
            // With 1:a and 2:b held, a batch of 2:c and 3:d leaves 1:a, 2:c, 3:d, and b goes to
            // the replaced digests.
            if (a != m_byId.end() && a->first == b->first) {
                if (a->second != b->second)
                    m_replaced.push_back(a->second);
                ++a;
            }
            merged.push_back(*b++);
        }
    }
    m_byId = std::move(merged);
}

std::optional<uint64_t> DeliveredMessages::digestAt(int64_t id) const {
    std::lock_guard guard(m_lock);
    auto at = std::lower_bound(m_byId.begin(), m_byId.end(), std::pair{id, uint64_t(0)});
    if (at == m_byId.end() || at->first != id)
        return std::nullopt;
    return at->second;
}

std::vector<uint64_t> DeliveredMessages::sortedDigests() const {
    std::vector<uint64_t> digests;
    {
        // The lock covers only the copying; the sort works on a local list and holds up no writer.
        std::lock_guard guard(m_lock);
        digests.reserve(m_byId.size() + m_replaced.size());
        for (const auto& entry : m_byId)
            digests.push_back(entry.second);
        digests.insert(digests.end(), m_replaced.begin(), m_replaced.end());
    }
    std::sort(digests.begin(), digests.end());
    return digests;
}

void DeliveredMessages::noteRestoredTo(int64_t id, int64_t replacedThrough) {
    std::lock_guard guard(m_lock);
    // A later restore overwrites this point, while the replaced ranges add up. Going back to 100
    // from 120 adds the range 101 to 120; if nothing was above the point, no range is added.
    m_restoredTo = id;
    if (replacedThrough > id)
        m_replacedRanges.emplace_back(id + 1, replacedThrough);
}

bool DeliveredMessages::wasReplaced(int64_t id) const {
    std::lock_guard guard(m_lock);
    return std::any_of(m_replacedRanges.begin(), m_replacedRanges.end(),
                       [&](const auto& range) { return id >= range.first && id <= range.second; });
}

std::optional<int64_t> DeliveredMessages::restoredTo() const {
    std::lock_guard guard(m_lock);
    return m_restoredTo;
}

} // namespace quorvel

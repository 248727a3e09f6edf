/*
 * Keeps a map from a file and request to how the attempt failed, stamped with the time, which
 * remember fills and find reads until the entry is m_keep old.
 */
#include "media/FailedConversions.h"

#include <algorithm>

namespace quorvel {

FailedConversions::FailedConversions(std::chrono::seconds keep, size_t capacity, Clock clock)
    : m_keep(keep), m_capacity(std::max<size_t>(1, capacity)), m_clock(std::move(clock)) {}

void FailedConversions::remember(const Key& key, Outcome outcome) {
    auto now = m_clock();
    std::lock_guard lock(m_mutex);
    // A key already present is overwritten without evicting another, since the map does not grow.
    if (m_entries.size() >= m_capacity && !m_entries.contains(key)) {
        // Full: the stale go first, else the oldest.
        std::erase_if(m_entries, [&](const auto& entry) { return now - entry.second.at >= m_keep; });
        if (m_entries.size() >= m_capacity)
            m_entries.erase(
                std::min_element(m_entries.begin(), m_entries.end(),
                                 [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
    }
    m_entries.insert_or_assign(key, Entry{std::move(outcome), now});
}

std::optional<FailedConversions::Outcome> FailedConversions::find(const Key& key) {
    auto now = m_clock();
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return std::nullopt;
    // An entry exactly m_keep old is already stale, as in remember: with 10 minutes kept, one aged
    // 600 s is dropped.
    if (now - it->second.at >= m_keep) {
        m_entries.erase(it);
        return std::nullopt;
    }
    return it->second.outcome;
}

} // namespace quorvel

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// What a search index offers the message queries: the ids of the messages whose text may match a search,
// a superset of the exact matches among the messages it holds. The query still runs its exact condition
// on them, and reads every message above `indexedThrough` itself, so the index only changes the speed.
class SearchNarrowing {
public:
    struct Range {
        // Within one conversation (its row id in the Messages database), or all.
        std::optional<int64_t> chatId;
        // Exclusive bounds on the ids.
        std::optional<int64_t> below;
        std::optional<int64_t> above;
        bool ascending = false;
        size_t limit = 1000;
    };
    struct Candidates {
        // In the order asked for; fewer than the limit means there are no more in the range.
        std::vector<int64_t> ids;
        // Every message up to this id is in the index as it was read.
        int64_t indexedThrough = 0;
    };

    virtual ~SearchNarrowing() = default;
    // Absent when the index cannot serve this search (incomplete, off, failing, too short a text): the
    // query scans. Called on the database's queue.
    virtual std::optional<Candidates> candidates(const std::string& search, const Range& range) = 0;
};

} // namespace quorvel

#pragma once

#include "base/Result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

// Conversions that failed for a file as it is, remembered a while so that every view of a broken or
// hostile file does not cost the work (or a decoder) again. An entry names the file by path, size and
// modification time, so a file that changes is tried afresh.
class FailedConversions {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Key {
        std::string path;
        uint64_t size = 0;
        int64_t modifiedNanoseconds = 0;
        // What was asked: the operation and its parameters, encoded by the caller.
        std::string request;
        auto operator<=>(const Key&) const = default;
    };

    // What the failed attempt answered: nothing (not a readable picture), or the error it failed with.
    using Outcome = std::optional<Error>;

    explicit FailedConversions(std::chrono::seconds keep = std::chrono::minutes(10), size_t capacity = 4096,
                               Clock clock = std::chrono::steady_clock::now);

    void remember(const Key& key, Outcome outcome);
    // The remembered outcome, while it is fresh.
    std::optional<Outcome> find(const Key& key);

private:
    struct Entry {
        Outcome outcome;
        std::chrono::steady_clock::time_point at;
    };
    const std::chrono::seconds m_keep;
    const size_t m_capacity;
    const Clock m_clock;
    std::mutex m_mutex;
    std::map<Key, Entry> m_entries;
};

} // namespace quorvel

#pragma once

#include "base/Result.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel {

// The answers of sends made with a client's Idempotency-Key, kept for a day: the same key again (a retry
// after an answer was lost, with the connection or with the agent) gets the first answer, and nothing is
// sent again, also while the first send is still on its way. A key is written down before its send goes
// out, so that a send cut short by a stop is not made again after the restart either. The keys live in
// "idempotent-sends.json" beside the send log, rewritten atomically, at most `maxKeys` of them.
class IdempotentSends {
public:
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;

    static constexpr const char* fileName = "idempotent-sends.json";
    static constexpr std::chrono::hours keptFor{24};
    static constexpr size_t maxKeys = 2000;
    static constexpr size_t maxKeyLength = 255;
    // A send with a key still on its way is waited for this long before the request is refused.
    static constexpr std::chrono::seconds inFlightWait{60};
    // The name of the refusals: the key's first send has given no answer to repeat.
    static constexpr const char* conflictReason = "idempotency_conflict";

    // A send's answer, as it went out.
    struct Answer {
        int status = 0;
        std::string body;
        bool operator==(const Answer&) const = default;
    };

    // The right to make the one send of a key. A claim that is not kept is let go of when it ends: nothing
    // was sent, and the key may be sent with again.
    class Claim {
    public:
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&&) = delete;
        ~Claim();
        // The send went out with this answer: every later request with the key gets it.
        void keep(const Answer& answer);

    private:
        friend class IdempotentSends;
        Claim(IdempotentSends& owner, std::string key) : m_owner(&owner), m_key(std::move(key)) {}
        IdempotentSends* m_owner;
        std::string m_key;
    };

    // `now` is the clock the store reads; the default is the system clock. `keep` is the most keys kept.
    explicit IdempotentSends(std::string supportDirectory, std::function<TimePoint()> now = {},
                             size_t keep = maxKeys);
    IdempotentSends(const IdempotentSends&) = delete;
    IdempotentSends& operator=(const IdempotentSends&) = delete;

    // What a send with `key` does: makes the send, holding the claim, or gives the first answer again.
    // Fails as bad input for a key that is not 1 to 255 visible ASCII characters; as "idempotency_conflict"
    // when the key's first send was cut short by a stop (it may have gone out) or is still on its way after
    // the wait; and as a storage failure when the key cannot be written down.
    using Begun = std::variant<Claim, Answer>;
    Result<Begun> begin(std::string_view key, std::chrono::milliseconds wait = inFlightWait);

private:
    enum class State { sending, interrupted, answered };
    struct Entry {
        State state = State::sending;
        TimePoint at;
        Answer answer;
    };
    void loadIfNeededLocked();
    void trimLocked(TimePoint now);
    Result<void> persistLocked();
    void settle(const std::string& key, const Answer* answer);

    std::string m_path;
    std::function<TimePoint()> m_now;
    size_t m_keep;
    std::mutex m_lock;
    std::condition_variable m_settled;
    std::map<std::string, Entry> m_entries;
    bool m_loaded = false;
};

} // namespace quorvel

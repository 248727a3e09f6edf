#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The short code that pairs a browser without carrying the pairing string across: six digits the Mac
// shows only while the person pairs one, good for two minutes and for one browser, and ended by five
// wrong tries from anywhere. The code is compared in constant time and never logged.
class PairingCode {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr size_t digits = 6;
    static constexpr std::chrono::seconds lifetime{120};
    static constexpr int allowedMisses = 5;

    enum class State {
        none,      // no code was shown, or its window was closed
        showing,   // the code works
        used,      // a browser paired with it
        missedOut, // the fifth wrong try ended it
        expired    // its two minutes passed
    };
    // What the Mac shows now.
    struct Shown {
        State state = State::none;
        // Only while the code works.
        std::string code{};
        std::chrono::seconds left{0};
        int missesLeft = 0;
    };

    explicit PairingCode(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // A new code in place of any earlier one, with its two minutes and five tries.
    std::string show();
    // The person stopped pairing (its window closed): the code stops working.
    void hide();
    Shown current() const;

    enum class Outcome {
        accepted, // the code was right: it is used up
        wrong,    // a miss, counted against the code
        none      // no code works now
    };
    struct Answer {
        Outcome outcome = Outcome::none;
        // After a wrong try: how many more the code takes.
        int missesLeft = 0;
    };
    Answer redeem(std::string_view attempt);

private:
    // Moves a shown code that has run out of time to expired; the caller holds the lock.
    void expireLocked() const;

    Clock m_clock;
    mutable std::mutex m_mutex;
    mutable State m_state = State::none;
    mutable std::string m_code;
    std::chrono::steady_clock::time_point m_until{};
    int m_misses = 0;
};

} // namespace quorvel

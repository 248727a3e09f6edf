#include "identity/PairingCode.h"

#include "base/Encoding.h"

namespace quorvel {

namespace {

// A uniformly drawn number below 10^digits, written with its leading zeros.
std::string drawCode() {
    uint32_t limit = 1;
    for (size_t i = 0; i < PairingCode::digits; ++i)
        limit *= 10;
    // The largest multiple of the limit that 32 bits hold: draws at or above it would favour small codes.
    const uint32_t fair = UINT32_MAX - UINT32_MAX % limit;
    uint32_t value = 0;
    do {
        auto bytes = Encoding::secureRandomBytes(4);
        value = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    } while (value >= fair);
    std::string code = std::to_string(value % limit);
    return std::string(PairingCode::digits - code.size(), '0') + code;
}

// Whether the texts are equal, in a time that does not tell where they first differ.
bool sameInConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

PairingCode::PairingCode(Clock clock) : m_clock(std::move(clock)) {}

std::string PairingCode::show() {
    std::string code = drawCode();
    std::lock_guard lock(m_mutex);
    m_state = State::showing;
    m_code = code;
    m_until = m_clock() + lifetime;
    m_misses = 0;
    return code;
}

void PairingCode::hide() {
    std::lock_guard lock(m_mutex);
    m_state = State::none;
    m_code.clear();
}

void PairingCode::expireLocked() const {
    if (m_state == State::showing && m_clock() >= m_until) {
        m_state = State::expired;
        m_code.clear();
    }
}

PairingCode::Shown PairingCode::current() const {
    std::lock_guard lock(m_mutex);
    expireLocked();
    Shown shown{.state = m_state};
    if (m_state == State::showing) {
        shown.code = m_code;
        // Rounded up, so that a code shown as "0:00" has stopped working.
        shown.left = std::chrono::ceil<std::chrono::seconds>(m_until - m_clock());
        shown.missesLeft = allowedMisses - m_misses;
    }
    return shown;
}

PairingCode::Answer PairingCode::redeem(std::string_view attempt) {
    std::lock_guard lock(m_mutex);
    expireLocked();
    if (m_state != State::showing)
        return {};
    if (sameInConstantTime(attempt, m_code)) {
        m_state = State::used;
        m_code.clear();
        return {Outcome::accepted, 0};
    }
    ++m_misses;
    if (m_misses >= allowedMisses) {
        m_state = State::missedOut;
        m_code.clear();
    }
    return {Outcome::wrong, allowedMisses - m_misses};
}

} // namespace quorvel

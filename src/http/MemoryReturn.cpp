/*
 * Counts closed connections and, at the 64th, arms one timer whose handler zeroes the count and
 * has the platform release free memory. Closes during the wait are counted but arm nothing new,
 * and the reset drops them too.
 */
#include "http/MemoryReturn.h"

#include "platform/FreeMemory.h"

#include <asio/steady_timer.hpp>
#include <mutex>

namespace quorvel {

struct MemoryReturn::State {
    explicit State(asio::io_context& context) : timer(context) {}
    std::mutex lock;
    asio::steady_timer timer;
    size_t closed = 0;
    bool scheduled = false;
    size_t returns = 0;
};

MemoryReturn::MemoryReturn(asio::io_context& context) : m_state(std::make_shared<State>(context)) {}

MemoryReturn::~MemoryReturn() {
    std::lock_guard guard(m_state->lock);
    m_state->timer.cancel();
}

void MemoryReturn::connectionClosed() {
    std::lock_guard guard(m_state->lock);
    if (++m_state->closed < closesBeforeReturn || m_state->scheduled)
        return;
    m_state->scheduled = true;
    m_state->timer.expires_after(settle);
    // Cancelling cannot recall a handler already queued to run, so the handler shares ownership of
    // the state.
    m_state->timer.async_wait([state = m_state](const asio::error_code& error) {
        if (error)
            return;
        {
            std::lock_guard guard(state->lock);
            state->closed = 0;
            state->scheduled = false;
            ++state->returns;
        }
        // Outside the lock, so connectionClosed never waits for the release.
        platform::returnFreeMemoryToSystem();
    });
}

size_t MemoryReturn::returns() const {
    std::lock_guard guard(m_state->lock);
    return m_state->returns;
}

} // namespace quorvel

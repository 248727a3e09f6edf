#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace quorvel {

// Once many connections have closed, gives the memory they freed back to the system a moment later (when a
// flood has passed, not at each close), so that a flood of strangers leaves the agent as small as before.
class MemoryReturn {
public:
    static constexpr size_t closesBeforeReturn = 64;
    static constexpr std::chrono::seconds settle{2};

    explicit MemoryReturn(asio::io_context& context);
    ~MemoryReturn();
    MemoryReturn(const MemoryReturn&) = delete;
    MemoryReturn& operator=(const MemoryReturn&) = delete;

    // From any thread.
    void connectionClosed();
    // How many times memory was given back; for tests.
    size_t returns() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace quorvel

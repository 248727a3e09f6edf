#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel {

// The threads that run socket, TLS and request work for every server and connection of the process.
// Request handlers run on them directly, which spares two thread hops per request. A handler that
// blocks (a send waits seconds for Messages) holds its thread, so a monitor adds a thread whenever
// every thread has been inside a handler for a while; other connections never wait for a slow one.
// Added threads retire after a while without work.
class NetworkThreads {
public:
    static NetworkThreads& shared();

    asio::io_context& context() { return m_context; }
    unsigned threadCount() const { return m_threads.load(); }

    // Held around a request handler on a network thread: while every thread is inside one, the monitor adds
    // a thread.
    class HandlerScope {
    public:
        HandlerScope();
        ~HandlerScope();
        HandlerScope(const HandlerScope&) = delete;
        HandlerScope& operator=(const HandlerScope&) = delete;
    };

    static constexpr std::chrono::milliseconds stuckAfter{50};
    static constexpr std::chrono::seconds idleRetirement{30};

private:
    explicit NetworkThreads(unsigned baseThreads);
    void addThread(bool permanent);
    void monitor();

    struct Slot {
        std::atomic<int64_t> handlingSince{0}; // steady-clock nanoseconds; 0 when not in a handler
    };

    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    const unsigned m_base;
    std::atomic<unsigned> m_threads{0};
    std::mutex m_slotsLock;
    std::vector<std::shared_ptr<Slot>> m_slots;
};

} // namespace quorvel

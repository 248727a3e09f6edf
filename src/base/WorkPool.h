#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quorvel {

// The shared background threads behind every SerialQueue's async work and timers.
class WorkPool {
public:
    explicit WorkPool(unsigned threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Lives for the whole process: queues and timers may still run while statics are torn down.
    static WorkPool& shared();

    asio::io_context& context() { return m_context; }

    // Calls `run` (one of a context's run functions) until it returns, logging each exception that escapes
    // a handler on the way: a pool's thread must not end, and take the process with it, over one failed
    // piece of work.
    static void runThroughFailures(const std::function<void()>& run);

private:
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
};

} // namespace quorvel

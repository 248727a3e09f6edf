#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace quorvel {

// Threads for request handlers, apart from the network threads. A handler may block for seconds (a send
// waits for Messages), so the pool grows whenever every thread is busy, and idle threads retire.
class HandlerPool {
public:
    explicit HandlerPool(size_t minimumThreads = 2, size_t maximumThreads = 512,
                         std::chrono::seconds idleTime = std::chrono::seconds(30));
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;
    ~HandlerPool();

    static HandlerPool& shared();

    void submit(std::function<void()> work);

private:
    void runThread();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_finished;
    std::deque<std::function<void()>> m_work;
    size_t m_minimum, m_maximum;
    std::chrono::seconds m_idleTime;
    size_t m_threads = 0;
    size_t m_idle = 0;
    bool m_stopping = false;
};

} // namespace quorvel

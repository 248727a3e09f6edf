/*
 * A queue of work served by detached threads that are started on demand. One mutex guards the
 * queue and the counters, and is released while work runs.
 */
#include "core/HandlerPool.h"

#include "core/Log.h"

#include <thread>

namespace quorvel {

HandlerPool::HandlerPool(size_t minimumThreads, size_t maximumThreads, std::chrono::seconds idleTime)
    : m_minimum(minimumThreads), m_maximum(maximumThreads), m_idleTime(idleTime) {}

HandlerPool::~HandlerPool() {
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_ready.notify_all();
    // Detached threads cannot be joined, so their count is awaited instead. Queued work still runs
    // first, as a thread looks at `m_stopping` only when the queue is empty.
    m_finished.wait(lock, [&] { return m_threads == 0; });
}

HandlerPool& HandlerPool::shared() {
    static HandlerPool* pool = new HandlerPool();
    return *pool;
}

void HandlerPool::submit(std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    m_work.push_back(std::move(work));
    // With one idle thread, a first item just wakes it. A second item submitted before it wakes
    // makes two queued against one idle, so a thread is started.
    if (m_idle >= m_work.size() || m_threads >= m_maximum) {
        m_ready.notify_one();
        return;
    }
    ++m_threads;
    std::thread([this] { runThread(); }).detach();
}

void HandlerPool::runThread() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_work.empty()) {
            if (m_stopping)
                break;
            ++m_idle;
            bool woke = m_ready.wait_for(lock, m_idleTime, [&] { return !m_work.empty() || m_stopping; });
            --m_idle;
            if (!woke && m_threads > m_minimum)
                break;
            continue;
        }
        auto work = std::move(m_work.front());
        m_work.pop_front();
        lock.unlock();
        try {
            work();
        } catch (const std::exception& e) {
            Log::write("[Quorvel] request handler failed: %@", {e.what()});
        }
        // Destroys what the work captured while the lock is not held.
        work = nullptr;
        lock.lock();
    }
    --m_threads;
    m_finished.notify_all();
}

} // namespace quorvel

/*
 * Runs one Asio context on a fixed set of threads that outlast failing handlers and are joined on
 * destruction.
 */
#include "base/WorkPool.h"

#include "base/Log.h"

#include <exception>

namespace quorvel {

WorkPool::WorkPool(unsigned threads) : m_guard(asio::make_work_guard(m_context)) {
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { runThroughFailures([this] { m_context.run(); }); });
}

WorkPool::~WorkPool() {
    // Dropping the guard alone would let queued handlers finish first; the stop makes each run
    // return without starting them.
    m_guard.reset();
    m_context.stop();
    for (auto& t : m_threads)
        t.join();
}

void WorkPool::runThroughFailures(const std::function<void()>& run) {
    for (;;) {
        try {
            // Asio allows run to be called again after a handler threw, without a restart.
            run();
            return;
        } catch (const std::exception& e) {
            Log::write("background work failed: %@", {e.what()});
        } catch (...) {
            Log::write("background work failed");
        }
    }
}

WorkPool& WorkPool::shared() {
    static WorkPool* pool = new WorkPool(4);
    return *pool;
}

} // namespace quorvel

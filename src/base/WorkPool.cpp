#include "base/WorkPool.h"

namespace quorvel {

WorkPool::WorkPool(unsigned threads) : m_guard(asio::make_work_guard(m_context)) {
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { m_context.run(); });
}

WorkPool::~WorkPool() {
    m_guard.reset();
    m_context.stop();
    for (auto& t : m_threads)
        t.join();
}

WorkPool& WorkPool::shared() {
    static WorkPool* pool = new WorkPool(4);
    return *pool;
}

} // namespace quorvel

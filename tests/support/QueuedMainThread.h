#pragma once

#include "base/MainThread.h"

#include <functional>
#include <mutex>
#include <vector>

namespace quorvel::test {

// A main thread for tests: posted work waits until the test drains it, in order, on its own thread.
class QueuedMainThread : public MainThread {
public:
    void post(std::function<void()> work) override {
        std::lock_guard guard(m_lock);
        m_work.push_back(std::move(work));
    }
    void drain() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard guard(m_lock);
                if (m_work.empty())
                    return;
                work = std::move(m_work.front());
                m_work.erase(m_work.begin());
            }
            work();
        }
    }

private:
    std::mutex m_lock;
    std::vector<std::function<void()>> m_work;
};

} // namespace quorvel::test

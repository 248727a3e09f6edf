/*
 * Holds the process-wide main thread: the installed one, or a serial queue while none is set.
 */
#include "base/MainThread.h"

#include "base/SerialQueue.h"

#include <atomic>

namespace quorvel {

namespace {
class QueueMainThread : public MainThread {
public:
    void post(std::function<void()> work) override { m_queue.async(std::move(work)); }
    bool isCurrent() const override { return m_queue.isCurrent(); }

private:
    SerialQueue m_queue{"relay.main"};
};

std::atomic<MainThread*> g_installed{nullptr};
} // namespace

MainThread& MainThread::shared() {
    if (MainThread* installed = g_installed.load())
        return *installed;
    // Created on first need and never deleted, so it outlasts static destruction.
    static QueueMainThread* fallback = new QueueMainThread();
    return *fallback;
}

void MainThread::install(MainThread* mainThread) {
    // Only the pointer is kept, so the object must outlive its use; null brings back the fallback.
    g_installed = mainThread;
}

} // namespace quorvel

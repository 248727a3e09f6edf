#pragma once

#include "base/SerialQueue.h"

#include <functional>

namespace quorvel {

// Where everything the user sees runs: the headless agent's event loop, or the desktop toolkit's. Each
// program makes its own and hands it to what posts to it.
class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> work) = 0;
    // True on the main thread itself, where waiting for posted work would never end. Main threads that
    // cannot tell answer false.
    virtual bool isCurrent() const { return false; }
};

// A main thread without an event loop: work runs in order on a background queue.
class QueueMainThread : public MainThread {
public:
    void post(std::function<void()> work) override { m_queue.async(std::move(work)); }
    bool isCurrent() const override { return m_queue.isCurrent(); }

private:
    SerialQueue m_queue{"relay.main"};
};

} // namespace quorvel

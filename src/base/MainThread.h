#pragma once

#include <functional>

namespace quorvel {

// Where everything the user sees runs: the headless agent's event loop, or the desktop toolkit's.
class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> work) = 0;
    // True on the main thread itself, where waiting for posted work would never end. Main threads that
    // cannot tell answer false.
    virtual bool isCurrent() const { return false; }

    // The installed main thread; until one is installed, work runs in order on a background queue.
    static MainThread& shared();
    static void install(MainThread* mainThread);
};

} // namespace quorvel

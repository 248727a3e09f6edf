#include "base/SerialQueue.h"

#include "base/Log.h"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <cstdlib>
#include <vector>

namespace quorvel {

namespace {
// The queues whose work the current thread runs, innermost last; catches re-entrant sync().
thread_local std::vector<const void*> t_held;
} // namespace

SerialQueue::SerialQueue(std::string label, WorkPool& pool)
    : m_state(std::make_shared<State>(std::move(label), pool)) {}

SerialQueue::Hold::Hold(State& state) : m_state(state) {
    if (std::find(t_held.begin(), t_held.end(), &state) != t_held.end()) {
        Log::write("sync on %@ from inside its own work", {state.label});
        std::abort();
    }
    m_state.mutex.lock();
    t_held.push_back(&state);
}

SerialQueue::Hold::~Hold() {
    t_held.pop_back();
    m_state.mutex.unlock();
}

bool SerialQueue::isCurrent() const {
    return std::find(t_held.begin(), t_held.end(), m_state.get()) != t_held.end();
}

void SerialQueue::runExclusively(State& state, const std::function<void()>& work) {
    Hold hold(state);
    try {
        work();
    } catch (const std::exception& e) {
        Log::write("background work on %@ failed: %@", {state.label, e.what()});
    } catch (...) {
        Log::write("background work on %@ failed", {state.label});
    }
}

void SerialQueue::async(std::function<void()> work) {
    asio::post(m_state->strand, [state = m_state, work = std::move(work)] { runExclusively(*state, work); });
}

namespace {
class TimerWork : public ScheduledWork, public std::enable_shared_from_this<TimerWork> {
public:
    explicit TimerWork(asio::io_context& context) : timer(context) {}
    void cancel() override {
        cancelled = true;
        std::lock_guard guard(lock);
        timer.cancel();
    }
    asio::steady_timer timer;
    std::mutex lock;
    std::atomic<bool> cancelled{false};
};
} // namespace

std::shared_ptr<ScheduledWork> SerialQueue::after(std::chrono::steady_clock::duration delay,
                                                  std::function<void()> work) {
    auto timerWork = std::make_shared<TimerWork>(static_cast<asio::io_context&>(m_state->strand.context()));
    std::lock_guard guard(timerWork->lock);
    timerWork->timer.expires_after(delay);
    timerWork->timer.async_wait(
        [state = m_state, timerWork, work = std::move(work)](const asio::error_code& ec) {
            if (ec || timerWork->cancelled)
                return;
            // Asked again once the queue is held: an owner that cancels and then waits for its queue (its
            // sync) may be gone by the time a run that was already on its way gets the queue.
            asio::post(state->strand, [state, timerWork, work] {
                runExclusively(*state, [&] {
                    if (!timerWork->cancelled)
                        work();
                });
            });
        });
    return timerWork;
}

} // namespace quorvel

#pragma once

#include "base/WorkPool.h"

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace quorvel {

// A handle on work scheduled with SerialQueue::after; cancel() guarantees the work will not start afterwards.
class ScheduledWork {
public:
    virtual ~ScheduledWork() = default;
    virtual void cancel() = 0;
};

// One of the system's serial work queues ("relay.config", "relay.chatdb", ...).
// sync() runs its work exclusively on the caller's thread (a mutex, not a thread hop);
// async() and after() run work later, exclusively and in order, on the shared WorkPool.
// Calling sync() from work already running on the same queue is a programming error and aborts.
class SerialQueue {
public:
    explicit SerialQueue(std::string label, WorkPool& pool = WorkPool::shared());

    const std::string& label() const { return m_state->label; }

    template <class F> auto sync(F&& work) -> std::invoke_result_t<F&> {
        Hold hold(*m_state);
        return work();
    }

    void async(std::function<void()> work);
    std::shared_ptr<ScheduledWork> after(std::chrono::steady_clock::duration delay,
                                         std::function<void()> work);

    // True while the calling thread runs work of this queue.
    bool isCurrent() const;

private:
    struct State {
        std::string label;
        std::mutex mutex;
        asio::strand<asio::io_context::executor_type> strand;
        State(std::string l, WorkPool& pool)
            : label(std::move(l)), strand(asio::make_strand(pool.context())) {}
    };
    class Hold {
    public:
        explicit Hold(State& state);
        ~Hold();

    private:
        State& m_state;
    };
    static void runExclusively(State& state, const std::function<void()>& work);

    std::shared_ptr<State> m_state;
};

} // namespace quorvel

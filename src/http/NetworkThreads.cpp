/*
 * Runs one asio context on a few permanent threads and adds temporary ones while handlers block.
 * Each thread's slot records when its outermost handler began; a monitor reads the slots about
 * every 50 ms and starts one more thread when all of them have been busy for longer than that. A
 * temporary thread leaves after 30 seconds without work, unless that would take the count below
 * the base.
 */
#include "http/NetworkThreads.h"

#include "base/Log.h"
#include "platform/SocketOptions.h"

#include <algorithm>
#include <thread>

namespace quorvel {

namespace {
// Typed void because Slot is private to the class. Null on a thread the pool did not start, where
// a HandlerScope only counts depth.
thread_local std::shared_ptr<void> t_slot;
thread_local int t_depth = 0;

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

NetworkThreads& NetworkThreads::shared() {
    // Lives for the whole process: connections outlive the server that accepted them.
    static NetworkThreads* threads = [] {
        platform::ignoreBrokenPipe();
        // hardware_concurrency may return 0 when the count is unknown, which gives 2 threads here;
        // 16 cores give 4.
        return new NetworkThreads(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
    }();
    return *threads;
}

NetworkThreads::NetworkThreads(unsigned baseThreads)
    : m_guard(asio::make_work_guard(m_context)), m_base(baseThreads) {
    for (unsigned i = 0; i < m_base; ++i)
        addThread(true);
    std::thread([this] { monitor(); }).detach();
}

void NetworkThreads::addThread(bool permanent) {
    ++m_threads;
    // Listed before the thread starts: the slot counts as free at once, so the monitor does not
    // add another while this one is starting.
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard guard(m_slotsLock);
        m_slots.push_back(slot);
    }
    std::thread([this, permanent, slot] {
        t_slot = slot;
        if (permanent) {
            // A handler that throws (say, out of memory) loses its own work, never the thread.
            for (;;) {
                try {
                    m_context.run();
                    return;
                } catch (const std::exception& e) {
                    Log::write("a network task failed: %@", {e.what()});
                } catch (...) {
                    Log::write("a network task failed", {});
                }
            }
        }
        for (;;) {
            size_t ran = 0;
            try {
                ran = m_context.run_one_for(idleRetirement);
            } catch (const std::exception& e) {
                Log::write("a network task failed: %@", {e.what()});
                continue;
            } catch (...) {
                Log::write("a network task failed", {});
                continue;
            }
            if (ran > 0)
                continue;
            unsigned threads = m_threads.load();
            // The exchange fails if the count changed since it was read, so two idle threads
            // cannot both use one surplus: with a base of 4 and a count of 5, one leaves and the
            // other goes back to waiting.
            if (threads > m_base && m_threads.compare_exchange_strong(threads, threads - 1))
                break;
        }
        std::lock_guard guard(m_slotsLock);
        m_slots.erase(std::find(m_slots.begin(), m_slots.end(), slot));
    }).detach();
}

void NetworkThreads::monitor() {
    for (;;) {
        std::this_thread::sleep_for(stuckAfter);
        const int64_t limit = nowNanoseconds() - std::chrono::nanoseconds(stuckAfter).count();
        size_t stuck = 0, total = 0;
        {
            std::lock_guard guard(m_slotsLock);
            total = m_slots.size();
            for (const auto& slot : m_slots) {
                int64_t since = slot->handlingSince.load(std::memory_order_relaxed);
                if (since != 0 && since < limit)
                    ++stuck;
            }
        }
        // One thread a round is enough to unblock the rest; if it gets stuck too, a later round
        // adds the next.
        if (total > 0 && stuck == total)
            addThread(false);
    }
}

NetworkThreads::HandlerScope::HandlerScope() {
    // Scopes may nest on a thread, and only the outermost sets the time, so an inner one neither
    // restarts the clock nor clears it early.
    if (t_depth++ == 0 && t_slot)
        static_cast<Slot*>(t_slot.get())->handlingSince.store(nowNanoseconds(), std::memory_order_relaxed);
}

NetworkThreads::HandlerScope::~HandlerScope() {
    if (--t_depth == 0 && t_slot)
        static_cast<Slot*>(t_slot.get())->handlingSince.store(0, std::memory_order_relaxed);
}

} // namespace quorvel

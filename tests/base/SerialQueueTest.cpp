/*
 * Exercises a queue that runs its work one piece at a time on the threads of a WorkPool, entered
 * through async, sync and after. Work reports back through promises and atomics, while plain
 * vectors are filled without a lock because the queue itself must keep the pieces apart. Each test
 * makes the pool before the queue that uses it, so the queue goes first. drain() relies on the
 * ordering that the first test checks.
 */
#include "base/SerialQueue.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Waits for everything queued on `queue` before this call.
void drain(SerialQueue& queue) {
    std::promise<void> done;
    queue.async([&] { done.set_value(); });
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(SerialQueue, RunsAsyncWorkInOrderAndNeverTwoPiecesAtOnceWithSync) {
    WorkPool pool(4);
    SerialQueue queue("test.order", pool);
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // fetch_add gives the value from before, so anything but 0 means another piece is still
    // between the two counter steps.
    auto exclusive = [&](auto&& work) {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        work();
        inside.fetch_sub(1);
    };
    // Async work from one thread, synchronous work from three others, all at once.
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                queue.sync([&] { exclusive([] {}); });
        });
    // These compete with 600 synchronous calls. Only the order among the async pieces is fixed;
    // the others may fall anywhere between them.
    for (int i = 0; i < 1000; ++i)
        queue.async([&, i] { exclusive([&] { order.push_back(i); }); });
    for (auto& caller : callers)
        caller.join();
    // The joins end the synchronous calls, but async pieces may still be waiting, and `order` must
    // not be read while they append to it.
    drain(queue);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(SerialQueue, SyncHandsBackTheResultAndWaitsForWorkAlreadyRunning) {
    WorkPool pool(2);
    SerialQueue queue("test.hop", pool);
    std::promise<void> started;
    std::atomic<bool> finished{false};
    queue.async([&] {
        started.set_value();
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    // Once this returns, the first piece is running and about to sleep, so the sync below has
    // something to wait for. Running beside it would give -1.
    started.get_future().wait();
    EXPECT_EQ(queue.sync([&] { return finished.load() ? 42 : -1; }), 42);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
    std::promise<bool> current;
    queue.async([&] { current.set_value(queue.isCurrent()); });
    EXPECT_TRUE(current.get_future().get());
}

TEST(SerialQueue, WorkThatThrowsLeavesTheQueueServing) {
    WorkPool pool(1);
    SerialQueue queue("test.throws", pool);
    // The pool has a single thread, so an exception that ended it would leave nobody to run the
    // next piece. The int shows that types outside std::exception are held back too.
    queue.async([] { throw std::runtime_error("background failure"); });
    queue.async([] { throw 7; });
    std::promise<int> next;
    queue.async([&] { next.set_value(1); });
    auto answer = next.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 1);
    // A synchronous caller gets its own exception, and the queue is free again.
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("caller's failure"); }),
                 std::runtime_error);
    EXPECT_EQ(queue.sync([] { return 2; }), 2);
}

TEST(SerialQueue, ScheduledWorkRunsAfterItsDelayUnlessCancelled) {
    WorkPool pool(2);
    SerialQueue queue("test.after", pool);
    std::atomic<int> cancelledRuns{0};
    auto cancelled = queue.after(30ms, [&] { ++cancelledRuns; });
    // Cancelled from the queue itself, as owners stop their timers from their own work.
    queue.sync([&] { cancelled->cancel(); });
    // Taken before the timer is set, so the measured time includes the full delay and cannot come
    // out short by chance.
    auto start = std::chrono::steady_clock::now();
    std::promise<std::chrono::steady_clock::duration> ran;
    auto kept = queue.after(30ms, [&] { ran.set_value(std::chrono::steady_clock::now() - start); });
    auto waited = ran.get_future();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_GE(waited.get(), 30ms);
    // Gives the cancelled timer ample time to show itself; the drain then flushes a run that was
    // already queued.
    std::this_thread::sleep_for(50ms);
    drain(queue);
    EXPECT_EQ(cancelledRuns, 0);
}

TEST(SerialQueue, WorkPendingWhenTheQueueGoesStillRunsInOrder) {
    WorkPool pool(2);
    std::vector<int> order;
    std::promise<void> release, done;
    {
        // The queue leaves scope while its first piece still waits for `release`, which is set
        // only afterwards. A destructor that waited for pending work would hang here.
        SerialQueue queue("test.gone", pool);
        queue.async([&] { release.get_future().wait(); });
        for (int i = 0; i < 100; ++i)
            queue.async([&, i] { order.push_back(i); });
        // The returned handle is dropped at once and the work still has to run, so letting go of a
        // handle is no cancel.
        queue.after(10ms, [&] { done.set_value(); });
    }
    release.set_value();
    // The hundred pieces were queued before this delay began, so the delayed one comes behind them
    // and `order` is complete once it has run.
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

} // namespace
} // namespace quorvel

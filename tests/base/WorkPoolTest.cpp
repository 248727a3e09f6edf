/*
 * Exercises the thread pool to which work is posted with asio through context(). The tests cover
 * how many pieces run at once, what an exception does to a thread, and what the destructor waits
 * for or discards. Promises order the steps between the test's thread and the pool's.
 */
#include "base/WorkPool.h"

#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(WorkPool, RunsAsManyPiecesAtOnceAsItHasThreads) {
    WorkPool pool(3);
    std::atomic<int> waiting{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> allStarted;
    for (int i = 0; i < 3; ++i)
        asio::post(pool.context(), [&waiting, &allStarted, released] {
            // Each piece blocks below after counting itself, so 3 is reached only with three
            // threads at work; two would stop at 2. The atomic increment lets one piece alone see
            // 3, and a promise may be set only once.
            if (++waiting == 3)
                allStarted.set_value();
            released.wait();
        });
    EXPECT_EQ(allStarted.get_future().wait_for(10s), std::future_status::ready);
    release.set_value();
}

TEST(WorkPool, AThreadWhoseWorkThrowsGoesOnServing) {
    WorkPool pool(1);
    asio::post(pool.context(), [] { throw std::runtime_error("failed work"); });
    asio::post(pool.context(), [] { throw 3; });
    std::promise<std::thread::id> next;
    asio::post(pool.context(), [&] { next.set_value(std::this_thread::get_id()); });
    auto ran = next.get_future();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    // The work ran on a thread of the pool, not inside post() on the caller's.
    EXPECT_NE(ran.get(), std::this_thread::get_id());
}

TEST(WorkPool, GoingAwayWaitsForRunningWorkAndDropsWhatHasNotStarted) {
    std::atomic<bool> runningFinished{false};
    std::atomic<int> pendingRuns{0};
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    {
        WorkPool pool(1);
        std::promise<void> started;
        asio::post(pool.context(), [&] {
            started.set_value();
            std::this_thread::sleep_for(50ms);
            runningFinished = true;
        });
        for (int i = 0; i < 10; ++i)
            asio::post(pool.context(), [&, captured] { ++pendingRuns; });
        // From here the queued pieces are the only owners, so `watch` expires only when they are
        // destroyed.
        captured.reset();
        // Without this wait the pool could go before its first piece had begun, and drop that one
        // too.
        started.get_future().wait();
    }
    EXPECT_TRUE(runningFinished);
    EXPECT_EQ(pendingRuns, 0);
    // What the dropped work held is released with it.
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace quorvel

/*
 * Posts plain asio work to the process-wide pool of network threads and checks order on a strand,
 * growth when handlers block, and survival of handlers that throw. An earlier case may have left
 * the pool larger, so two cases read threadCount() first and size their work from it instead of
 * assuming a number. Results come back through promises, waited on for up to ten seconds.
 */
#include "http/NetworkThreads.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The threads live for the whole process, so every case shares them, as every server does.
NetworkThreads& threads() {
    return NetworkThreads::shared();
}

TEST(NetworkThreads, AStrandRunsItsWorkInOrderOffTheCallersThread) {
    auto strand = asio::make_strand(threads().context());
    // A plain vector is enough: a strand never runs two handlers at once, and waiting on the
    // promise orders the pushes before the reads below.
    std::vector<int> order;
    std::atomic<bool> onCaller{false};
    std::promise<void> done;
    auto caller = std::this_thread::get_id();
    for (int i = 0; i < 500; ++i)
        asio::post(strand, [&, i] {
            if (std::this_thread::get_id() == caller)
                onCaller = true;
            order.push_back(i);
            if (i == 499)
                done.set_value();
        });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(onCaller);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(NetworkThreads, HandlersThatBlockEveryThreadGetAnotherThreadForTheRest) {
    unsigned before = threads().threadCount();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // With 4 threads this starts at 5, matching the loop, which runs to i <= before. The handlers
    // share ownership, so the counter lives until the last of them has let go.
    auto unfinished = std::make_shared<std::atomic<unsigned>>(before + 1);
    // One more blocked handler than there are threads: the last one only runs on an added thread.
    for (unsigned i = 0; i <= before; ++i)
        asio::post(threads().context(), [released, unfinished] {
            {
                // The inner block closes the scope before the count drops, so a count of zero
                // means that no handler is still inside its scope.
                NetworkThreads::HandlerScope scope;
                released.wait();
            }
            --*unfinished;
        });
    std::promise<void> answered;
    asio::post(threads().context(), [&] { answered.set_value(); });
    auto quick = answered.get_future();
    EXPECT_EQ(quick.wait_for(10s), std::future_status::ready) << "work waited behind blocked handlers";
    EXPECT_GT(threads().threadCount(), before);
    release.set_value();
    // Waiting here keeps these handlers from still holding shared threads when the next case
    // starts.
    while (unfinished->load() > 0)
        std::this_thread::sleep_for(1ms);
}

TEST(NetworkThreads, AHandlerThatThrowsDoesNotTakeItsThreadAway) {
    unsigned before = threads().threadCount();
    for (unsigned i = 0; i < 2 * before; ++i)
        asio::post(threads().context(), [] { throw std::runtime_error("handler failure"); });
    // Every thread has thrown at least once by now, and still answers.
    std::atomic<unsigned> ran{0};
    std::promise<void> done;
    for (unsigned i = 0; i < 2 * before; ++i)
        asio::post(threads().context(), [&] {
            // The increment gives each handler its own number, so exactly one sees 2 * before and
            // the promise is set once; a second set_value would throw.
            if (++ran == 2 * before)
                done.set_value();
        });
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

} // namespace
} // namespace quorvel

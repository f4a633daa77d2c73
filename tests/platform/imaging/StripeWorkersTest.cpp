/*
 * Checks the shared stripe runner purely through its effects: run(n, body) must call body once for
 * each index from 0 to n - 1, and must not return before those calls have finished. The bodies
 * count into atomics because they may run on several threads at once, and the tests read the
 * totals as soon as run returns. The tests go through the same StripeWorkers::shared() instance,
 * so state left behind by one run is there for the next.
 */
#include "imaging/detail/StripeWorkers.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvello::imaging::detail {
namespace {

TEST(StripeWorkersTest, RunsEveryStripeOnceOnAtMostTwoThreads)
{
    for (const int stripes : {0, 1, 2, 3, 64}) {
        // Sized up front because atomics can be neither copied nor moved, so the vector could not
        // grow later.
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(stripes));
        std::mutex mutex;
        std::vector<std::thread::id> threads;
        StripeWorkers::shared().run(stripes, [&](int stripe) {
            runs[std::size_t(stripe)].fetch_add(1);
            std::lock_guard lock(mutex);
            if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) ==
                threads.end()) {
                threads.push_back(std::this_thread::get_id());
            }
        });
        for (int stripe = 0; stripe < stripes; ++stripe) {
            EXPECT_EQ(runs[std::size_t(stripe)].load(), 1)
                << stripes << " stripes, stripe " << stripe;
        }
        // An upper bound rather than an exact count: 0 stripes record no thread, and one thread
        // may well take every stripe before the other gets to any.
        EXPECT_LE(int(threads.size()), StripeWorkers::kThreads) << stripes << " stripes";
    }
}

TEST(StripeWorkersTest, ConcurrentAndNestedCallersAllFinish)
{
    // Four threads render at once, each stripe running a nested render of
    // its own: every stripe of every level runs once, and nobody waits for
    // ever on the one helper.
    constexpr int kCallers = 4, kOuter = 16, kInner = 8;
    std::atomic<int> innerRuns{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                StripeWorkers::shared().run(kOuter, [&](int) {
                    StripeWorkers::shared().run(kInner, [&](int) { innerRuns.fetch_add(1); });
                });
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    // 4 callers * 20 rounds * 16 outer * 8 inner stripes = 10240 calls.
    EXPECT_EQ(innerRuns.load(), kCallers * 20 * kOuter * kInner);
}

TEST(StripeWorkersTest, AFailingStripeReachesTheCallerAfterTheOthersRan)
{
    std::atomic<int> runs{0};
    EXPECT_THROW(StripeWorkers::shared().run(32,
                                             [&](int stripe) {
                                                 // Counted before the throw, so the failing stripe is
                                                 // part of the 32 expected below.
                                                 runs.fetch_add(1);
                                                 if (stripe == 5) {
                                                     throw std::runtime_error("stripe 5");
                                                 }
                                             }),
                 std::runtime_error);
    EXPECT_EQ(runs.load(), 32);
    // The workers are usable afterwards.
    std::atomic<int> after{0};
    StripeWorkers::shared().run(8, [&](int) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 8);
}

} // namespace
} // namespace orvello::imaging::detail

#include "pipewire/ReconnectBackoff.h"

#include <gtest/gtest.h>
#include <vector>

using orvello::pipewire::ReconnectBackoff;
using namespace std::chrono_literals;

namespace {

std::vector<long> delays(ReconnectBackoff& backoff, int count)
{
    std::vector<long> result;
    for (int i = 0; i < count; ++i) {
        result.push_back(long(backoff.next().count()));
    }
    return result;
}

} // namespace

TEST(ReconnectBackoffTest, DoublesUpToTheLongestDelayAndStartsOverAfterReset)
{
    struct Case {
        std::chrono::milliseconds first;
        std::chrono::milliseconds longest;
        std::vector<long> expected;
    };
    const Case cases[] = {
        {100ms, 3000ms, {100, 200, 400, 800, 1600, 3000, 3000}},
        {100ms, 400ms, {100, 200, 400, 400}},
        // A longest delay below the first one is the first one.
        {500ms, 100ms, {500, 500, 500}},
        // Zero would retry in a busy loop: one millisecond at least.
        {0ms, 4ms, {1, 2, 4, 4}},
    };
    for (const Case& c : cases) {
        ReconnectBackoff backoff(c.first, c.longest);
        EXPECT_EQ(delays(backoff, int(c.expected.size())), c.expected)
            << c.first.count() << ".." << c.longest.count();
        backoff.reset();
        EXPECT_EQ(backoff.next().count(), c.expected.front());
    }
}

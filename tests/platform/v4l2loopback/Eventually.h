#pragma once

#include <chrono>
#include <thread>

namespace orvello::v4l2loopback::testing {

// Polls the condition until it holds or the timeout passes; a generous
// timeout only bounds a failing test, it measures nothing.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace orvello::v4l2loopback::testing

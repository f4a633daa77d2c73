#pragma once

#include <memory>
#include <utility>

namespace orvello::dispatch {

// Wraps a function of (T&, args...) into a closure that holds its target
// weakly: when the closure runs, it calls the function only if the target
// still exists, and does nothing otherwise. Every closure posted to another
// queue is built this way, so a posted block never keeps its target alive.
//
//     queue.async(bindWeak(pipeline, [](CameraPipeline& self) { self.startSession(); }));
template <typename T, typename Function>
auto bindWeak(const std::shared_ptr<T>& target, Function function)
{
    return [weak = std::weak_ptr<T>(target), function = std::move(function)](auto&&... args) {
        if (const auto strong = weak.lock()) {
            function(*strong, std::forward<decltype(args)>(args)...);
        }
    };
}

template <typename T, typename Function>
auto bindWeak(const std::weak_ptr<T>& target, Function function)
{
    return [weak = target, function = std::move(function)](auto&&... args) {
        if (const auto strong = weak.lock()) {
            function(*strong, std::forward<decltype(args)>(args)...);
        }
    };
}

} // namespace orvello::dispatch

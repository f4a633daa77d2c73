#pragma once

#include <functional>
#include <string>

namespace orvello::dispatch {

using Block = std::function<void()>;

// How urgent a queue's work is. Serial queues map it onto their thread's
// scheduling priority; it is a hint, never a guarantee.
enum class QualityOfService { Background, Utility, Default, UserInitiated, UserInteractive };

// Something that runs blocks one at a time in submission order: a serial
// queue, or the main queue.
//
// Thread-safe: async() may be called from any thread.
class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;

    // Runs the block later, after every block submitted before it.
    virtual void async(Block block) = 0;

    // Whether the calling thread is the one currently running this queue's
    // blocks.
    virtual bool isCurrent() const = 0;

    virtual const std::string& label() const = 0;
};

} // namespace orvello::dispatch

#pragma once

#include <chrono>

namespace orvello::pipewire {

// Delays between connection attempts: the first after `first`, each further
// one twice the previous, never more than `longest`. reset() after a
// connection succeeded starts again from `first`.
class ReconnectBackoff {
public:
    using Duration = std::chrono::milliseconds;

    ReconnectBackoff(Duration first, Duration longest);

    // The delay before the next attempt; advances to the one after.
    Duration next();
    void reset();

private:
    Duration first_;
    Duration longest_;
    Duration current_;
};

} // namespace orvello::pipewire

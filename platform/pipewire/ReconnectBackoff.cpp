/*
 * Produces doubling reconnect delays up to a ceiling.
 */
#include "pipewire/ReconnectBackoff.h"

#include <algorithm>

namespace orvello::pipewire {

ReconnectBackoff::ReconnectBackoff(Duration first, Duration longest)
    : first_(std::max(first, Duration(1))), longest_(std::max(longest, first_)), current_(first_)
{
}

ReconnectBackoff::Duration ReconnectBackoff::next()
{
    const Duration delay = current_;
    // Comparing with half the ceiling keeps doubling from passing it: 500 and 5000 give 500, 1000,
    // 2000, 4000, 5000.
    current_ = current_ >= longest_ / 2 ? longest_ : current_ * 2;
    return delay;
}

void ReconnectBackoff::reset()
{
    current_ = first_;
}

} // namespace orvello::pipewire

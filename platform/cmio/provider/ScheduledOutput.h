#pragma once

#include <cstdint>

namespace orvello::cmio {

// When a sink stream's buffer was taken for output: the buffer's sequence
// number and the host time in nanoseconds.
struct ScheduledOutput {
    std::uint64_t sequenceNumber = 0;
    std::uint64_t hostTimeInNanoseconds = 0;

    friend bool operator==(const ScheduledOutput&, const ScheduledOutput&) = default;
};

} // namespace orvello::cmio

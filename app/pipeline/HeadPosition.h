#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvello {

// Where the framing puts the user's eye line.
enum class HeadPosition {
    center,     // at the vertical centre of the crop
    upperThird, // one third of the crop height below its top edge
};

inline constexpr std::array<HeadPosition, 2> allHeadPositions = {HeadPosition::center,
                                                                 HeadPosition::upperThird};

// The raw value stored in the settings: "center" or "upperThird".
std::string_view rawValue(HeadPosition position);

// The case for a raw value; any other string gives nothing.
std::optional<HeadPosition> headPositionFromRawValue(std::string_view raw);

} // namespace orvello

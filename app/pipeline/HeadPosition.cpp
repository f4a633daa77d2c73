/*
 * Converts head positions to and from their stored strings; parsing compares against rawValue()
 * for each case, so the spellings live in one switch and matching is exact and case-sensitive.
 */
#include "pipeline/HeadPosition.h"

namespace orvello {

std::string_view rawValue(HeadPosition position)
{
    switch (position) {
    case HeadPosition::center:
        return "center";
    case HeadPosition::upperThird:
        return "upperThird";
    }
    return "upperThird";
}

std::optional<HeadPosition> headPositionFromRawValue(std::string_view raw)
{
    for (HeadPosition position : allHeadPositions) {
        if (rawValue(position) == raw) {
            return position;
        }
    }
    return std::nullopt;
}

} // namespace orvello

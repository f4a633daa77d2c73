/*
 * Combines two rectangles by comparing their edges, then turns the chosen edges back into an
 * origin and a size.
 */
#include "foundation/Geometry.h"

namespace orvello {

Rect Rect::united(const Rect& other) const
{
    if (other.isEmpty()) {
        return *this;
    }
    if (isEmpty()) {
        return other;
    }
    const double left = std::min(minX(), other.minX());
    const double bottom = std::min(minY(), other.minY());
    const double right = std::max(maxX(), other.maxX());
    const double top = std::max(maxY(), other.maxY());
    return {left, bottom, right - left, top - bottom};
}

Rect Rect::intersected(const Rect& other) const
{
    const double left = std::max(minX(), other.minX());
    const double bottom = std::max(minY(), other.minY());
    const double right = std::min(maxX(), other.maxX());
    const double top = std::min(maxY(), other.maxY());
    // Rectangles that only touch do not overlap: x spans 0..1 and 1..2 give left 1 and right 1,
    // hence an empty result.
    if (!(right > left) || !(top > bottom)) {
        return {};
    }
    return {left, bottom, right - left, top - bottom};
}

} // namespace orvello

/*
 * Integer rectangle arithmetic on half-open pixel ranges, and the conversion from real-valued
 * rectangles to pixels. Results are put together from four edges in fromEdges, which turns edges
 * that meet or cross into the default rectangle. Coordinates from doubles or from growing are
 * first limited to ±kLimit.
 */
#include "imaging/detail/PixelRect.h"

#include <algorithm>
#include <cmath>

namespace orvello::imaging::detail {

namespace {
int clampCoordinate(double value)
{
    // Converting NaN or an out-of-range double to int is undefined, so both are caught before the
    // cast.
    if (!(value > -PixelRect::kLimit)) { // also NaN
        return -PixelRect::kLimit;
    }
    if (value > PixelRect::kLimit) {
        return PixelRect::kLimit;
    }
    return static_cast<int>(value);
}

PixelRect fromEdges(int left, int bottom, int right, int top)
{
    if (right <= left || top <= bottom) {
        return {};
    }
    return {left, bottom, right - left, top - bottom};
}
} // namespace

PixelRect PixelRect::intersected(const PixelRect& other) const
{
    if (isEmpty() || other.isEmpty()) {
        return {};
    }
    return fromEdges(std::max(x, other.x), std::max(y, other.y), std::min(maxX(), other.maxX()),
                     std::min(maxY(), other.maxY()));
}

PixelRect PixelRect::united(const PixelRect& other) const
{
    // Empty rectangles are left out, or their coordinates would stretch the result.
    if (other.isEmpty()) {
        return *this;
    }
    if (isEmpty()) {
        return other;
    }
    return fromEdges(std::min(x, other.x), std::min(y, other.y), std::max(maxX(), other.maxX()),
                     std::max(maxY(), other.maxY()));
}

PixelRect PixelRect::grownBy(int dx, int dy) const
{
    if (isEmpty()) {
        return {};
    }
    const auto clampInt = [](long long value) {
        return static_cast<int>(std::clamp<long long>(value, -kLimit, kLimit));
    };
    // Widened first so that the sums cannot overflow int. Negative amounts shrink: x from 0 to 4
    // with dx = -2 gives edges 2 and 2, hence an empty result.
    return fromEdges(clampInt((long long)x - dx), clampInt((long long)y - dy),
                     clampInt((long long)maxX() + dx), clampInt((long long)maxY() + dy));
}

bool PixelRect::contains(const PixelRect& other) const
{
    return other.isEmpty() ||
           (other.x >= x && other.y >= y && other.maxX() <= maxX() && other.maxY() <= maxY());
}

PixelRect PixelRect::enclosing(const Rect& rect)
{
    if (rect.isEmpty()) {
        return {};
    }
    return fromEdges(
        clampCoordinate(std::floor(rect.minX())), clampCoordinate(std::floor(rect.minY())),
        clampCoordinate(std::ceil(rect.maxX())), clampCoordinate(std::ceil(rect.maxY())));
}

// From 0.5 to 2.5 gives pixels 0 and 1: centre 0.5 counts, 2.5 does not. Rectangles sharing an
// edge thus never both take a pixel.
PixelRect PixelRect::centresInside(const Rect& rect)
{
    if (rect.isEmpty()) {
        return {};
    }
    // Pixel i has its centre at i + 0.5; it is inside when min <= i + 0.5 < max.
    return fromEdges(clampCoordinate(std::ceil(rect.minX() - 0.5)),
                     clampCoordinate(std::ceil(rect.minY() - 0.5)),
                     clampCoordinate(std::ceil(rect.maxX() - 0.5)),
                     clampCoordinate(std::ceil(rect.maxY() - 0.5)));
}

} // namespace orvello::imaging::detail

#pragma once

#include <algorithm>
#include <cmath>
#include <iterator>

namespace orvello {

// Plain geometry in 64-bit floats. Coordinates follow the convention of the
// space they are used in; throughout the video pipeline that is origin at the
// bottom-left, y upwards (normalised 0..1, or pixels).

struct Point {
    double x = 0;
    double y = 0;

    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    constexpr double minX() const { return x; }
    constexpr double minY() const { return y; }
    constexpr double maxX() const { return x + width; }
    constexpr double maxY() const { return y + height; }
    constexpr double midX() const { return x + width / 2; }
    constexpr double midY() const { return y + height / 2; }
    constexpr double area() const { return width * height; }
    constexpr bool isEmpty() const { return !(width > 0) || !(height > 0); }

    // The smallest rectangle holding both; an empty rectangle adds nothing.
    Rect united(const Rect& other) const;
    // The overlap of both, or an empty rectangle at the origin.
    Rect intersected(const Rect& other) const;
    // Grown by dx on the left and right and dy at the bottom and top.
    constexpr Rect insetBy(double dx, double dy) const
    {
        return {x + dx, y + dy, width - 2 * dx, height - 2 * dy};
    }

    friend bool operator==(const Rect&, const Rect&) = default;
};

// The smallest rectangle holding every point; empty input gives the empty
// rectangle at the origin.
template <typename PointRange> Rect boundingRect(const PointRange& points)
{
    auto it = std::begin(points);
    const auto end = std::end(points);
    if (it == end) {
        return {};
    }
    double minX = it->x, maxX = it->x, minY = it->y, maxY = it->y;
    for (++it; it != end; ++it) {
        minX = std::min(minX, it->x);
        maxX = std::max(maxX, it->x);
        minY = std::min(minY, it->y);
        maxY = std::max(maxY, it->y);
    }
    return {minX, minY, maxX - minX, maxY - minY};
}

} // namespace orvello

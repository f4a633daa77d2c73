#pragma once

#include "foundation/Geometry.h"

namespace orvello::imaging::detail {

// A rectangle of whole pixels in image coordinates (origin bottom-left):
// columns x .. x+width-1, rows y .. y+height-1. Coordinates stay within
// ±kLimit, which also stands for "without end".
struct PixelRect {
    static constexpr int kLimit = 1 << 28;

    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    constexpr int maxX() const { return x + width; }
    constexpr int maxY() const { return y + height; }
    constexpr bool isEmpty() const { return width <= 0 || height <= 0; }
    constexpr long long area() const { return isEmpty() ? 0 : (long long)width * height; }

    PixelRect intersected(const PixelRect& other) const;
    PixelRect united(const PixelRect& other) const;
    PixelRect grownBy(int dx, int dy) const;
    bool contains(const PixelRect& other) const;
    Rect toRect() const { return {double(x), double(y), double(width), double(height)}; }

    // The smallest pixel rectangle covering `rect` (rounded outwards).
    static PixelRect enclosing(const Rect& rect);
    // The pixels whose centres lie inside `rect` (left and bottom edges
    // inclusive, right and top exclusive).
    static PixelRect centresInside(const Rect& rect);

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

} // namespace orvello::imaging::detail

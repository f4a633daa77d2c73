#pragma once

#include "foundation/Geometry.h"

#include <optional>

namespace orvello::imaging {

// A 2-D affine transform in the Core Graphics layout:
//   x' = a·x + c·y + tx
//   y' = b·x + d·y + ty
// Plain value type.
struct AffineTransform {
    double a = 1;
    double b = 0;
    double c = 0;
    double d = 1;
    double tx = 0;
    double ty = 0;

    static constexpr AffineTransform identity() { return {}; }
    static constexpr AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
    static constexpr AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform rotation(double radians);

    // This transform followed by `then`.
    AffineTransform concatenating(const AffineTransform& then) const;
    // A translation by (x, y) followed by this transform.
    AffineTransform translatedBy(double x, double y) const;
    // A scale by (sx, sy) followed by this transform.
    AffineTransform scaledBy(double sx, double sy) const;
    // Nothing when the transform is not invertible (zero or non-finite determinant).
    std::optional<AffineTransform> inverted() const;

    bool isIdentity() const;
    // Maps axis-parallel rectangles to axis-parallel rectangles (b = c = 0).
    bool isAxisAligned() const { return b == 0 && c == 0; }

    Point apply(const Point& point) const;
    // The bounding box of the transformed rectangle.
    Rect apply(const Rect& rect) const;

    friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

} // namespace orvello::imaging

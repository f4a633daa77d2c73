#pragma once

#include <array>

namespace orvello::imaging::detail {

// A 3 × 3 matrix acting on (R, G, B) column vectors.
using Matrix3 = std::array<std::array<double, 3>, 3>;

Matrix3 multiply(const Matrix3& left, const Matrix3& right);
Matrix3 identityMatrix();

// The sRGB transfer function (encoded 0..1 to linear light and back),
// extended to negative values by symmetry.
double srgbToLinear(double encoded);
double linearToSrgb(double linear);

// Colour controls as an affine map on encoded values:
// out = matrix · rgb + offset. Saturation mixes with the Rec. 709 luma,
// then brightness is added, then contrast scales around mid grey (0.5).
struct AffineColorMap {
    Matrix3 matrix;
    std::array<double, 3> offset;
};
AffineColorMap colorControls(double brightness, double contrast, double saturation);

// The white point (CIE XYZ with Y = 1) of a correlated colour temperature in
// kelvin and a tint: a point on the Planckian locus, moved off it by
// tint / 3000 in CIE 1960 (u, v) towards magenta for positive tints.
// The temperature is limited to 1000 .. 15000 K.
std::array<double, 3> whitePoint(double temperature, double tint);

// The chromatic adaptation (Bradford) in linear sRGB that maps the `neutral`
// white point to the `target` one: a scene lit with the neutral white
// appears as if lit with the target white. A target below the neutral
// temperature makes the image warmer.
Matrix3 temperatureAdaptation(double neutralTemperature, double neutralTint,
                              double targetTemperature, double targetTint);

} // namespace orvello::imaging::detail

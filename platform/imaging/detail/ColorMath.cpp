/*
 * Computes the matrices and offsets for colour filters, along with the sRGB transfer function. For
 * temperature and tint, a point on the Planckian locus is shifted and turned into an XYZ white;
 * the ratio of two such whites in Bradford space then becomes a matrix for linear sRGB. The
 * functions keep no state between calls.
 */
#include "imaging/detail/ColorMath.h"

#include <algorithm>
#include <cmath>

namespace orvello::imaging::detail {

namespace {

constexpr Matrix3 kSrgbToXyz = {{{0.4124564, 0.3575761, 0.1804375},
                                 {0.2126729, 0.7151522, 0.0721750},
                                 {0.0193339, 0.1191920, 0.9503041}}};
constexpr Matrix3 kXyzToSrgb = {{{3.2404542, -1.5371385, -0.4985314},
                                 {-0.9692660, 1.8760108, 0.0415560},
                                 {0.0556434, -0.2040259, 1.0572252}}};
constexpr Matrix3 kBradford = {
    {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
constexpr Matrix3 kBradfordInverse = {{{0.9869929, -0.1470543, 0.1599627},
                                       {0.4323053, 0.5183603, 0.0492912},
                                       {-0.0085287, 0.0400428, 0.9684867}}};

std::array<double, 3> apply(const Matrix3& m, const std::array<double, 3>& v)
{
    std::array<double, 3> out{};
    for (int row = 0; row < 3; ++row) {
        out[row] = m[row][0] * v[0] + m[row][1] * v[1] + m[row][2] * v[2];
    }
    return out;
}

// CIE 1960 (u, v) of the Planckian radiator (Krystek's approximation,
// accurate from 1000 K to 15000 K).
void planckianUv(double t, double& u, double& v)
{
    u = (0.860117757 + 1.54118254e-4 * t + 1.28641212e-7 * t * t) /
        (1 + 8.42420235e-4 * t + 7.08145163e-7 * t * t);
    v = (0.317398726 + 4.22806245e-5 * t + 4.20481691e-8 * t * t) /
        (1 - 2.89741816e-5 * t + 1.61456053e-7 * t * t);
}

} // namespace

// The product applies right first and left second, so the nested calls in temperatureAdaptation
// read from right to left.
Matrix3 multiply(const Matrix3& left, const Matrix3& right)
{
    Matrix3 out{};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            out[row][column] = left[row][0] * right[0][column] + left[row][1] * right[1][column] +
                               left[row][2] * right[2][column];
        }
    }
    return out;
}

Matrix3 identityMatrix()
{
    return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
}

double srgbToLinear(double encoded)
{
    // std::pow gives NaN for a negative base with a fractional exponent, so the curve works on the
    // magnitude and copysign restores the sign: 0.5 gives about 0.214, -0.5 about -0.214.
    const double magnitude = std::abs(encoded);
    const double linear =
        magnitude <= 0.04045 ? magnitude / 12.92 : std::pow((magnitude + 0.055) / 1.055, 2.4);
    return std::copysign(linear, encoded);
}

double linearToSrgb(double linear)
{
    const double magnitude = std::abs(linear);
    const double encoded =
        magnitude <= 0.0031308 ? magnitude * 12.92 : 1.055 * std::pow(magnitude, 1 / 2.4) - 0.055;
    return std::copysign(encoded, linear);
}

AffineColorMap colorControls(double brightness, double contrast, double saturation)
{
    constexpr double luma[3] = {0.2126, 0.7152, 0.0722};
    AffineColorMap map{};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            // The luma weights sum to 1, so each row of mixed does too and greys keep their value
            // at any saturation.
            const double mixed = (1 - saturation) * luma[column] + (row == column ? saturation : 0);
            map.matrix[row][column] = contrast * mixed;
        }
        // Brightness is multiplied by contrast because it is added before the scaling. With
        // contrast 1.2 and brightness 0 the offset is -0.1, and 0.5 maps to 0.6 - 0.1 = 0.5.
        map.offset[row] = contrast * brightness + 0.5 * (1 - contrast);
    }
    return map;
}

std::array<double, 3> whitePoint(double temperature, double tint)
{
    // std::clamp would let NaN through, so non-finite values are replaced first.
    const double t = std::clamp(std::isfinite(temperature) ? temperature : 6500.0, 1000.0, 15000.0);
    double u, v;
    planckianUv(t, u, v);
    // The locus's normal, pointing towards green (larger v).
    double u2, v2;
    // A step of one kelvin gives the locus's direction; turning it by 90 degrees gives the normal.
    planckianUv(t + 1, u2, v2);
    double nu = -(v2 - v), nv = u2 - u;
    const double length = std::hypot(nu, nv);
    nu /= length;
    nv /= length;
    if (nv < 0) {
        nu = -nu;
        nv = -nv;
    }
    // The normal points to green, hence the minus sign: a tint of 150 moves the point by -0.05.
    const double offset = -(std::isfinite(tint) ? tint : 0.0) / 3000.0;
    u += nu * offset;
    v += nv * offset;
    const double denominator = 2 * u - 8 * v + 4;
    const double x = 3 * u / denominator;
    const double y = 2 * v / denominator;
    return {x / y, 1.0, (1 - x - y) / y};
}

Matrix3 temperatureAdaptation(double neutralTemperature, double neutralTint,
                              double targetTemperature, double targetTint)
{
    const auto from = apply(kBradford, whitePoint(neutralTemperature, neutralTint));
    const auto to = apply(kBradford, whitePoint(targetTemperature, targetTint));
    Matrix3 gains{};
    for (int i = 0; i < 3; ++i) {
        gains[i][i] = to[i] / from[i];
    }
    // Equal white points give gains of 1 and a result near the identity, not exactly it, since the
    // constants are rounded.
    const Matrix3 adaptation = multiply(kBradfordInverse, multiply(gains, kBradford));
    return multiply(kXyzToSrgb, multiply(adaptation, kSrgbToXyz));
}

} // namespace orvello::imaging::detail

/*
 * Composes, inverts and applies 2-D affine transforms. concatenating() is the one place where two
 * transforms are multiplied; translatedBy() and scaledBy() put their new step in front of the
 * existing transform by calling it on that step.
 */
#include "imaging/AffineTransform.h"

#include <algorithm>
#include <cmath>

namespace orvello::imaging {

AffineTransform AffineTransform::rotation(double radians)
{
    const double cosine = std::cos(radians);
    const double sine = std::sin(radians);
    return {cosine, sine, -sine, cosine, 0, 0};
}

AffineTransform AffineTransform::concatenating(const AffineTransform& then) const
{
    const AffineTransform& t = then;
    // Order matters, because the first translation passes through the second matrix: scale(2, 2)
    // then translation(5, 0) gives tx = 5, the other way round tx = 10.
    return {a * t.a + b * t.c, a * t.b + b * t.d,          c * t.a + d * t.c,
            c * t.b + d * t.d, tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
}

AffineTransform AffineTransform::translatedBy(double x, double y) const
{
    return translation(x, y).concatenating(*this);
}

AffineTransform AffineTransform::scaledBy(double sx, double sy) const
{
    return scale(sx, sy).concatenating(*this);
}

std::optional<AffineTransform> AffineTransform::inverted() const
{
    const double determinant = a * d - b * c;
    // A NaN determinant is not equal to 0, so the finite test is what catches it. A tiny
    // determinant passes, and the divisions below may then overflow to infinity.
    if (determinant == 0 || !std::isfinite(determinant)) {
        return std::nullopt;
    }
    const double ia = d / determinant;
    const double ib = -b / determinant;
    const double ic = -c / determinant;
    const double id = a / determinant;
    // The translation is undone after the linear part: for scale 2 with tx = 10, ia is 0.5 and the
    // new tx is -5, so 1 maps to 12 and back to 1.
    return AffineTransform{ia, ib, ic, id, -(tx * ia + ty * ic), -(tx * ib + ty * id)};
}

bool AffineTransform::isIdentity() const
{
    // The comparison is exact; a transform that is off by rounding does not count as identity.
    return *this == identity();
}

Point AffineTransform::apply(const Point& point) const
{
    return {a * point.x + c * point.y + tx, b * point.x + d * point.y + ty};
}

Rect AffineTransform::apply(const Rect& rect) const
{
    // After a rotation or shear any corner can be the outermost one, so all four are mapped.
    const Point corners[] = {
        apply(Point{rect.minX(), rect.minY()}), apply(Point{rect.maxX(), rect.minY()}),
        apply(Point{rect.minX(), rect.maxY()}), apply(Point{rect.maxX(), rect.maxY()})};
    return boundingRect(corners);
}

} // namespace orvello::imaging

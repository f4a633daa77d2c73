/*
 * Checks the order in which affine transforms combine, their inverses, and how they map
 * rectangles. The cases are asymmetric on purpose where order matters, so that swapping two steps
 * changes the result.
 */
#include "imaging/AffineTransform.h"

#include <gtest/gtest.h>

namespace orvello::imaging {
namespace {

TEST(AffineTransformTest, ConcatenationAppliesTheReceiverFirst)
{
    const auto moveThenDouble =
        AffineTransform::translation(10, 0).concatenating(AffineTransform::scale(2, 2));
    // (1, 1) moves to (11, 1) and doubles to (22, 2); the other order would give (12, 2).
    EXPECT_EQ(moveThenDouble.apply(Point{1, 1}), (Point{22, 2}));

    // translatedBy / scaledBy put the new step first, as Core Graphics does:
    // the mirror x -> 1920 - x is a scale by (-1, 1) preceded by a
    // translation of (-1920, 0).
    const auto mirror = AffineTransform::scale(-1, 1).translatedBy(-1920, 0);
    EXPECT_EQ(mirror.apply(Point{0, 5}), (Point{1920, 5}));
    EXPECT_EQ(mirror.apply(Point{1920, 5}), (Point{0, 5}));
    // The scale comes first: (1, 1) becomes (3, 3) and then moves to (4, 5).
    EXPECT_EQ(AffineTransform::translation(1, 2).scaledBy(3, 3).apply(Point{1, 1}), (Point{4, 5}));
}

TEST(AffineTransformTest, InverseUndoesAndSingularHasNone)
{
    const auto t =
        AffineTransform::rotation(0.3).concatenating(AffineTransform{2, 0, 0.5, 3, 7, -4});
    const auto inverse = t.inverted();
    ASSERT_TRUE(inverse);
    const Point p = inverse->apply(t.apply(Point{13, -8}));
    EXPECT_NEAR(p.x, 13, 1e-9);
    EXPECT_NEAR(p.y, -8, 1e-9);
    EXPECT_FALSE(AffineTransform::scale(0, 1).inverted());
    // The determinant is 1 * 4 - 2 * 2 = 0, although no single entry is zero.
    EXPECT_FALSE((AffineTransform{1, 2, 2, 4, 0, 0}).inverted());
}

TEST(AffineTransformTest, RectangleMapsToItsBoundingBox)
{
    // x from 10 to 30 turns into -30 to -10 and y from 10 to 15 into 20 to 30, so the mirrored box
    // still has a positive width.
    EXPECT_EQ(AffineTransform::scale(-1, 2).apply(Rect{10, 10, 20, 5}), (Rect{-30, 20, 20, 10}));
    const Rect rotated = AffineTransform::rotation(M_PI / 4).apply(Rect{0, 0, 1, 1});
    EXPECT_NEAR(rotated.width, std::sqrt(2.0), 1e-12);
    // The corner (0, 1) turns to (-sqrt(0.5), sqrt(0.5)) and sets the left edge.
    EXPECT_NEAR(rotated.minX(), -std::sqrt(0.5), 1e-12);
}

} // namespace
} // namespace orvello::imaging

/*
 * Checks rectangle edges, unions, overlaps and bounding boxes on small hand-computed cases.
 */
#include "foundation/Geometry.h"

#include <gtest/gtest.h>
#include <vector>

using namespace orvello;

TEST(GeometryTest, DerivedEdgesAndCentre)
{
    const Rect rect{0.4, 0.3, 0.2, 0.1};
    EXPECT_DOUBLE_EQ(rect.maxX(), 0.6);
    EXPECT_DOUBLE_EQ(rect.midX(), 0.5);
    EXPECT_DOUBLE_EQ(rect.midY(), 0.35);
    EXPECT_DOUBLE_EQ(rect.area(), 0.02);
}

TEST(GeometryTest, UnionAndIntersection)
{
    const Rect a{0, 0, 2, 2};
    const Rect b{1, 1, 2, 2};
    // On both axes a spans 0 to 2 and b spans 1 to 3, so the union spans 0 to 3 and the overlap 1
    // to 2.
    EXPECT_EQ(a.united(b), (Rect{0, 0, 3, 3}));
    EXPECT_EQ(a.intersected(b), (Rect{1, 1, 1, 1}));
    EXPECT_TRUE(a.intersected(Rect{5, 5, 1, 1}).isEmpty());
    EXPECT_EQ(a.united(Rect{}), a);
}

TEST(GeometryTest, BoundingRectOfPoints)
{
    const std::vector<Point> points{{3, 4}, {1, 7}, {2, 5}};
    // x runs from 1 to 3 and y from 4 to 7.
    EXPECT_EQ(boundingRect(points), (Rect{1, 4, 2, 3}));
    EXPECT_EQ(boundingRect(std::vector<Point>{}), Rect{});
}

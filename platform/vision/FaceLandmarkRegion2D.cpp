/*
 * Keeps landmark points as fractions of an image and scales copies of them to a requested size,
 * leaving the stored points unchanged for use with other sizes.
 */
#include "vision/FaceLandmarkRegion2D.h"

#include <utility>

namespace orvello::vision {

FaceLandmarkRegion2D::FaceLandmarkRegion2D(std::vector<Point> normalizedPoints)
    : points_(std::move(normalizedPoints))
{
}

std::vector<Point> FaceLandmarkRegion2D::pointsInImage(Size imageSize) const
{
    std::vector<Point> points;
    points.reserve(points_.size());
    for (const Point& point : points_) {
        points.push_back({point.x * imageSize.width, point.y * imageSize.height});
    }
    return points;
}

} // namespace orvello::vision

#include "imaging/detail/TransformNode.h"

#include "imaging/Image.h"
#include "imaging/detail/ClampNode.h"
#include "imaging/detail/CropNode.h"
#include "imaging/detail/Resampler.h"
#include "imaging/detail/TileAllocator.h"

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace orvello::imaging::detail {

namespace {

Rect transformedExtent(const ImageNode& input, const AffineTransform& transform)
{
    if (isInfinite(input.extent())) {
        return infiniteRect();
    }
    return transform.apply(input.extent());
}

bool isIntegerTranslation(const AffineTransform& t)
{
    return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.tx == std::round(t.tx) &&
           t.ty == std::round(t.ty) && std::abs(t.tx) < PixelRect::kLimit &&
           std::abs(t.ty) < PixelRect::kLimit;
}

// Zeroes the output pixels whose centres map (through `inverse`) outside `valid`.
void clearOutside(cv::Mat& pixels, const PixelRect& region, const AffineTransform& transform,
                  const AffineTransform& inverse, const Rect& valid)
{
    if (isInfinite(valid)) {
        return;
    }
    const auto inside = [&](double x, double y) {
        const Point p = inverse.apply(Point{x, y});
        return p.x >= valid.minX() && p.x < valid.maxX() && p.y >= valid.minY() &&
               p.y < valid.maxY();
    };
    const double left = region.x + 0.5, right = region.maxX() - 0.5;
    const double bottom = region.y + 0.5, top = region.maxY() - 0.5;
    if (inside(left, bottom) && inside(right, bottom) && inside(left, top) && inside(right, top)) {
        return; // the valid area is convex, so the whole region is inside
    }
    if (transform.isAxisAligned()) {
        const PixelRect keep = PixelRect::centresInside(transform.apply(valid)).intersected(region);
        cv::Mat kept;
        if (!keep.isEmpty()) {
            kept = subTile(pixels, region, keep).clone();
        }
        pixels.setTo(cv::Scalar::all(0));
        if (!keep.isEmpty()) {
            kept.copyTo(subTile(pixels, region, keep));
        }
        return;
    }
    const int channels = pixels.channels();
    parallelRows(region.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            std::uint8_t* line = pixels.ptr<std::uint8_t>(row);
            const double y = region.maxY() - row - 0.5;
            for (int column = 0; column < region.width; ++column) {
                if (!inside(region.x + column + 0.5, y)) {
                    std::fill_n(line + column * channels, channels, std::uint8_t{0});
                }
            }
        }
    });
}

} // namespace

TransformNode::TransformNode(NodeRef input, const AffineTransform& transform,
                             const AffineTransform& inverse)
    : ImageNode(transformedExtent(*input, transform), input->channels()), input_(std::move(input)),
      transform_(transform), inverse_(inverse)
{
}

FilterParameters TransformNode::parameters() const
{
    return {{"inputTransform", transform_}};
}

Rect TransformNode::regionOfInterest(std::size_t, const Rect& rect) const
{
    if (isInfinite(rect)) {
        return infiniteRect();
    }
    const Rect source = inverse_.apply(rect);
    if (isIntegerTranslation(transform_)) {
        return source;
    }
    return source.insetBy(-1, -1); // the bilinear taps
}

Tile TransformNode::renderTranslated(const PixelRect& region, cv::Mat* destination) const
{
    const PixelRect source{region.x - static_cast<int>(transform_.tx),
                           region.y - static_cast<int>(transform_.ty), region.width, region.height};
    return input_->render(source, destination);
}

Tile TransformNode::renderInside(const PixelRect& region, cv::Mat* destination) const
{
    if (isIntegerTranslation(transform_)) {
        return renderTranslated(region, destination);
    }

    // The image actually sampled, and where sampling gives defined pixels.
    const ImageNode* sampled = input_.get();
    const Rect& valid = input_->extent();
    if (const auto* crop = dynamic_cast<const CropNode*>(sampled)) {
        sampled = crop->input().get();
    }
    const auto* clamp = dynamic_cast<const ClampNode*>(sampled);
    if (clamp != nullptr) {
        sampled = clamp->input().get();
    }

    // Source pixels needed: the inverse image of the region plus the
    // bilinear taps, within the valid area (the crop's pixels) and the
    // sampled image's pixels. The sampling repeats the edge pixels of what
    // it reads, so a crop edge stays clean.
    PixelRect needed = PixelRect::enclosing(inverse_.apply(region.toRect())).grownBy(2, 2);
    if (!isInfinite(valid)) {
        needed = needed.intersected(extentPixels(*input_));
    }
    needed =
        clamp != nullptr ? clamp->sourceRegion(needed) : needed.intersected(extentPixels(*sampled));
    if (needed.isEmpty()) {
        return zeroTile(region, channels(), destination);
    }
    cv::Mat source = sampled->render(needed).pixels;

    // Output pixel (column j, row i) has its centre at
    // (region.x + j + 0.5, region.maxY - i - 0.5); the source tile's pixel
    // (column u, row v) at (needed.x + u + 0.5, needed.maxY - v - 0.5).
    const AffineTransform& inv = inverse_;
    const double x0 = region.x + 0.5;
    const double y0 = region.maxY() - 0.5;
    double m[2][3] = {
        {inv.a, -inv.c, inv.a * x0 + inv.c * y0 + inv.tx - needed.x - 0.5},
        {-inv.b, inv.d, needed.maxY() - 0.5 - (inv.b * x0 + inv.d * y0 + inv.ty)},
    };

    // Strong reductions: average blocks first so that bilinear sampling
    // does not alias, then sample the reduced tile.
    if (transform_.isAxisAligned()) {
        // At most the tile itself: a transform may shrink without limit.
        const auto blockFor = [](double scale, int size) {
            const double block = std::floor(1.0 / std::abs(scale));
            return block >= size ? size : std::max(1, static_cast<int>(block));
        };
        const int blockX = blockFor(transform_.a, source.cols);
        const int blockY = blockFor(transform_.d, source.rows);
        if (blockX > 1 || blockY > 1) {
            const int width = std::max(1, (source.cols + blockX - 1) / blockX);
            const int height = std::max(1, (source.rows + blockY - 1) / blockY);
            cv::Mat reduced = newTile(height, width, source.type());
            cv::resize(source, reduced, cv::Size(width, height), 0, 0, cv::INTER_AREA);
            const double sx = double(width) / source.cols;
            const double sy = double(height) / source.rows;
            // reduced coordinate = (tile coordinate + 0.5) * s - 0.5
            for (int k = 0; k < 3; ++k) {
                m[0][k] *= sx;
                m[1][k] *= sy;
            }
            m[0][2] += 0.5 * sx - 0.5;
            m[1][2] += 0.5 * sy - 0.5;
            source = reduced;
        }
    }

    cv::Mat result;
    if (destination != nullptr) {
        result = *destination;
    } else {
        result = newTile(region.height, region.width, source.type());
    }
    if (transform_.isAxisAligned()) {
        resampleAxisAligned(source, result, m[0][0], m[0][2], m[1][1], m[1][2]);
    } else {
        cv::warpAffine(source, result, cv::Mat(2, 3, CV_64F, m),
                       cv::Size(region.width, region.height),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    }
    clearOutside(result, region, transform_, inverse_, valid);
    return {result, false};
}

} // namespace orvello::imaging::detail

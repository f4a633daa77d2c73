#pragma once

#include "foundation/Geometry.h"
#include "imaging/AffineTransform.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace orvello::media {
class PixelBuffer;
} // namespace orvello::media

namespace orvello::imaging {

class Bitmap;
class FilterParameters;

namespace detail {
class ImageNode;
} // namespace detail

// The extent of an image that has no edges (a clamped or blurred clamped
// image): origin at -8.98e307, size 1.797e308 in both directions.
Rect infiniteRect();
bool isInfinite(const Rect& rect);

// An image as a recipe: a source and the operations applied to it, with an
// extent in pixel coordinates (origin at the bottom-left, y upwards; pixel
// (x, y) covers [x, x+1) × [y, y+1) and its centre is (x + 0.5, y + 0.5)).
// Nothing is computed until a RenderContext renders the image, and then only
// the pixels the requested area needs. Outside its extent an image is
// transparent black.
//
// An Image is an immutable value that shares its recipe on copy; it may be
// used and rendered from any thread. An image made from a pixel buffer or a
// bitmap keeps that memory alive and reads it when it is rendered.
class Image {
public:
    // The empty image: no pixels, an empty extent; every operation on it
    // gives the empty image again.
    Image();
    // The buffer's pixels ('BGRA', or 'L008' as one grey channel) with the
    // extent (0, 0, width, height). The buffer's top memory row is the top of
    // the image. Any other pixel format gives the empty image.
    explicit Image(std::shared_ptr<media::PixelBuffer> buffer);
    // The bitmap's pixels, shared, with the extent (0, 0, width, height).
    explicit Image(const Bitmap& bitmap);

    bool isEmpty() const;
    Rect extent() const;

    // The part of the image inside `rect`: the extent becomes the overlap.
    // A pixel belongs to the result when its centre lies inside `rect`.
    Image croppedTo(const Rect& rect) const;
    // The image moved by the transform: what was at p is at transform(p).
    // Sampling is bilinear; consecutive transforms fold into one, and a crop
    // or clamp right below is sampled in the same pass (a crop's edge pixels
    // repeat up to its edge, so the edge stays sharp). A transform that is
    // not invertible or not finite gives the empty image.
    Image transformed(const AffineTransform& transform) const;
    // The edge pixels repeated outwards without end; the extent is infinite.
    Image clampedToExtent() const;
    // Convolved with a Gaussian of the given standard deviation in pixels.
    // The extent grows by 3 sigma (stays infinite for a clamped image).
    // Sigma 0 or less returns the image unchanged.
    Image gaussianBlurred(double sigma) const;

    // One of the named filters with this image as its input image:
    //   "CIBlendWithMask"      inputBackgroundImage (Image, transparent if
    //                          absent), inputMaskImage (Image, required):
    //                          the input where the mask is white, the
    //                          background where it is black;
    //   "CIColorControls"      inputSaturation (mix with Rec. 709 luma),
    //                          inputBrightness (added), inputContrast
    //                          (around mid grey), in that order, on the
    //                          encoded values; defaults 1, 0, 1;
    //   "CITemperatureAndTint" inputNeutral, inputTargetNeutral (Vector of
    //                          temperature in kelvin and tint); the neutral
    //                          white point is mapped to the target one by a
    //                          Bradford chromatic adaptation in linear light,
    //                          so a lower target looks warmer; defaults
    //                          (6500, 0).
    // Neutral colour parameters give this very image back. An unknown name,
    // a parameter of the wrong type or not finite, or a missing required
    // image gives nothing (with one log line).
    std::optional<Image> applyingFilter(std::string_view name,
                                        const FilterParameters& parameters) const;

    // The recipe, for diagnostics and tests: the name of the last operation
    // ("source", "crop", "transform", "clamp", "gaussianBlur", a filter name,
    // or "warp:<function>"), its parameters and its input images.
    std::string_view operationName() const;
    FilterParameters parameters() const;
    std::vector<Image> inputs() const;
    // Whether both share one recipe (the same image, not merely equal pixels).
    bool isSameImage(const Image& other) const { return node_ == other.node_; }

    // The region of `input` (an image somewhere in this recipe) that
    // rendering `rect` of this image reads; nothing if `input` is not part
    // of the recipe or nothing of it is read.
    std::optional<Rect> regionOfInterest(const Image& input, const Rect& rect) const;

    // For the stand-in's own classes.
    explicit Image(std::shared_ptr<const detail::ImageNode> node);
    const std::shared_ptr<const detail::ImageNode>& node() const { return node_; }

private:
    std::shared_ptr<const detail::ImageNode> node_;
};

} // namespace orvello::imaging

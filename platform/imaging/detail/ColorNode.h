#pragma once

#include "imaging/detail/ColorMath.h"
#include "imaging/detail/ImageNode.h"

#include <string>

namespace orvello::imaging::detail {

// One pixel-wise colour filter. A run of colour nodes renders in a single
// pass over the pixels of their common input.
//
// Colour controls act on the encoded (sRGB) values; temperature and tint on
// linear light, taken as the square of the encoded value (close to the sRGB
// transfer for the gentle shifts made here, and exactly undone afterwards).
// Values are limited to 0..1 where one filter hands over to the next. Colour channels never exceed
// alpha, so premultiplied pixels stay valid; alpha itself is unchanged. A grey input gives a colour
// result.
class ColorNode final : public ImageNode {
public:
    enum class Space { Encoded, Linear };

    // The affine map out = matrix · rgb + offset in the given space.
    ColorNode(NodeRef input, std::string filterName, FilterParameters parameters, Space space,
              const Matrix3& matrix, const std::array<double, 3>& offset);

    std::string_view name() const override { return filterName_; }
    std::vector<NodeRef> inputs() const override { return {input_}; }
    FilterParameters parameters() const override { return parameters_; }

    Space space() const { return space_; }
    const Matrix3& matrix() const { return matrix_; }
    const std::array<double, 3>& offset() const { return offset_; }

protected:
    Tile renderInside(const PixelRect& region, cv::Mat* destination) const override;

private:
    NodeRef input_;
    std::string filterName_;
    FilterParameters parameters_;
    Space space_;
    Matrix3 matrix_;
    std::array<double, 3> offset_;
};

} // namespace orvello::imaging::detail

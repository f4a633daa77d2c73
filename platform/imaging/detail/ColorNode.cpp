/*
 * Renders a chain of colour nodes in one pass. Starting from the last node, renderInside walks
 * back to the first input that is not a colour node, renders only that one, and sends its rows
 * through the collected stages in filter order. The nodes in between are not rendered themselves.
 */
#include "imaging/detail/ColorNode.h"

#include "imaging/detail/PixelKernels.h"
#include "imaging/detail/TileAllocator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvello::imaging::detail {

ColorNode::ColorNode(NodeRef input, std::string filterName, FilterParameters parameters,
                     Space space, const Matrix3& matrix, const std::array<double, 3>& offset)
    : ImageNode(input->extent(), 4), input_(std::move(input)), filterName_(std::move(filterName)),
      parameters_(std::move(parameters)), space_(space), matrix_(matrix), offset_(offset)
{
}

Tile ColorNode::renderInside(const PixelRect& region, cv::Mat* destination) const
{
    // The run of colour nodes ending here, first filter first.
    std::vector<const ColorNode*> run{this};
    const ImageNode* base = input_.get();
    while (const auto* previous = dynamic_cast<const ColorNode*>(base)) {
        // Inserting at the front turns the backward walk into filter order, which matters because
        // matrices and the limiting between stages do not commute.
        run.insert(run.begin(), previous);
        base = previous->input_.get();
    }

    std::vector<ColorStage> stages;
    stages.reserve(run.size());
    for (const ColorNode* node : run) {
        ColorStage stage;
        stage.isLinear = node->space_ == Space::Linear;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                stage.matrix[i][j] = static_cast<float>(node->matrix_[i][j]);
            }
            stage.offset[i] = static_cast<float>(node->offset_[i]);
        }
        stages.push_back(stage);
    }

    Tile tile = base->render(region);
    cv::Mat source = convertChannels(tile.pixels, 4);
    cv::Mat result;
    if (destination != nullptr) {
        result = *destination;
    } else if (!tile.isShared && source.data == tile.pixels.data) {
        // Only an unshared tile may be overwritten, as other readers may still use a shared one.
        // Source and result rows are then the same memory, so colorRow must cope with that.
        result = source; // in place
    } else {
        result = newTile(region.height, region.width, CV_8UC4);
    }

    parallelRows(region.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            colorRow(source.ptr<std::uint8_t>(row), result.ptr<std::uint8_t>(row), region.width,
                     stages);
        }
    });
    return {result, false};
}

} // namespace orvello::imaging::detail

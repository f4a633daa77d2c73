#include "imaging/detail/ColorNode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvello::imaging::detail {

namespace {

// The fused colour pass works on integer tables. A stage reads values of
// `inputLevels` levels per channel, looks up each channel's contribution to
// each output channel (fixed point, kOne = 1.0), sums them, limits the sum
// to 0..kOne and turns it into the next stage's input level (or the final
// 8-bit value) with one more table.
constexpr int kFractionBits = 14;
constexpr std::int32_t kOne = 1 << kFractionBits;
constexpr int kIntermediateLevels = 4096;

struct StageTables {
    int inputLevels = 256;
    // contribution[out][in][level]; the offset is folded into input 0.
    std::vector<std::int32_t> contribution;
    // From the limited sum (0..kOne) to the output level.
    const std::vector<std::uint16_t>* output = nullptr;

    const std::int32_t* table(int out, int in) const
    {
        return contribution.data() + (static_cast<std::size_t>(out) * 3 + in) * inputLevels;
    }
};

// Decoded values of every input level, and output levels of every limited
// sum, per space and level count. They do not depend on the filter values,
// so they are built once.
const std::vector<double>& decodedLevels(bool linear, int levels)
{
    const auto build = [](bool isLinear, int count) {
        std::vector<double> values(count);
        for (int level = 0; level < count; ++level) {
            const double encoded = double(level) / (count - 1);
            values[level] = isLinear ? srgbToLinear(encoded) : encoded;
        }
        return values;
    };
    static const std::vector<double> tables[2][2] = {
        {build(false, 256), build(false, kIntermediateLevels)},
        {build(true, 256), build(true, kIntermediateLevels)}};
    return tables[linear ? 1 : 0][levels == 256 ? 0 : 1];
}

const std::vector<std::uint16_t>& outputLevels(bool linear, int levels)
{
    const auto build = [](bool isLinear, int count) {
        std::vector<std::uint16_t> values(kOne + 1);
        for (int sum = 0; sum <= kOne; ++sum) {
            const double value = double(sum) / kOne;
            const double encoded = isLinear ? linearToSrgb(value) : value;
            values[sum] = static_cast<std::uint16_t>(
                std::lround(std::clamp(encoded, 0.0, 1.0) * (count - 1)));
        }
        return values;
    };
    static const std::vector<std::uint16_t> tables[2][2] = {
        {build(false, 256), build(false, kIntermediateLevels)},
        {build(true, 256), build(true, kIntermediateLevels)}};
    return tables[linear ? 1 : 0][levels == 256 ? 0 : 1];
}

StageTables makeStage(const ColorNode& node, int inputLevels, int outputLevelCount)
{
    StageTables stage;
    stage.inputLevels = inputLevels;
    stage.contribution.resize(static_cast<std::size_t>(9) * inputLevels);
    const bool linear = node.space() == ColorNode::Space::Linear;
    const std::vector<double>& decoded = decodedLevels(linear, inputLevels);
    for (int out = 0; out < 3; ++out) {
        for (int in = 0; in < 3; ++in) {
            std::int32_t* table =
                stage.contribution.data() + (static_cast<std::size_t>(out) * 3 + in) * inputLevels;
            const double factor = node.matrix()[out][in];
            const double offset = in == 0 ? node.offset()[out] : 0.0;
            for (int level = 0; level < inputLevels; ++level) {
                const double contribution = std::clamp(factor * decoded[level] + offset, -64.0, 64.0);
                table[level] = static_cast<std::int32_t>(std::lround(contribution * kOne));
            }
        }
    }
    stage.output = &outputLevels(linear, outputLevelCount);
    return stage;
}

inline int limitedSum(std::int32_t sum)
{
    return std::clamp<std::int32_t>(sum, 0, kOne);
}

} // namespace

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
        run.insert(run.begin(), previous);
        base = previous->input_.get();
    }

    std::vector<StageTables> stages;
    stages.reserve(run.size());
    for (std::size_t i = 0; i < run.size(); ++i) {
        const int inputLevels = i == 0 ? 256 : kIntermediateLevels;
        const int outputCount = i + 1 == run.size() ? 256 : kIntermediateLevels;
        stages.push_back(makeStage(*run[i], inputLevels, outputCount));
    }

    Tile tile = base->render(region);
    cv::Mat source = convertChannels(tile.pixels, 4);
    cv::Mat result;
    if (destination != nullptr) {
        result = *destination;
    } else if (!tile.isShared && source.data == tile.pixels.data) {
        result = source; // in place
    } else {
        result.create(region.height, region.width, CV_8UC4);
    }

    parallelRows(region.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const std::uint8_t* in = source.ptr<std::uint8_t>(row);
            std::uint8_t* out = result.ptr<std::uint8_t>(row);
            for (int column = 0; column < region.width; ++column) {
                const std::uint8_t* pixel = in + column * 4;
                // Memory order B, G, R, A; the matrices act on R, G, B.
                int levels[3] = {pixel[2], pixel[1], pixel[0]};
                const std::uint8_t alpha = pixel[3];
                for (const StageTables& stage : stages) {
                    int next[3];
                    for (int channel = 0; channel < 3; ++channel) {
                        const std::int32_t sum = stage.table(channel, 0)[levels[0]] +
                                                 stage.table(channel, 1)[levels[1]] +
                                                 stage.table(channel, 2)[levels[2]];
                        next[channel] = (*stage.output)[limitedSum(sum)];
                    }
                    levels[0] = next[0];
                    levels[1] = next[1];
                    levels[2] = next[2];
                }
                std::uint8_t* target = out + column * 4;
                target[0] = static_cast<std::uint8_t>(std::min<int>(levels[2], alpha));
                target[1] = static_cast<std::uint8_t>(std::min<int>(levels[1], alpha));
                target[2] = static_cast<std::uint8_t>(std::min<int>(levels[0], alpha));
                target[3] = alpha;
            }
        }
    });
    return {result, false};
}

} // namespace orvello::imaging::detail

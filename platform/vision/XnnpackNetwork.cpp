#include "vision/XnnpackNetwork.h"

#include "vision/TfliteGraph.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <xnnpack.h>

namespace orvello::vision {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// XNNPACK may read this many floats past the end of any tensor it is given.
constexpr std::size_t kReadSlack = (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);

struct SubgraphDeleter {
    void operator()(xnn_subgraph* subgraph) const { xnn_delete_subgraph(subgraph); }
};
using SubgraphPtr = std::unique_ptr<xnn_subgraph, SubgraphDeleter>;

struct Range {
    float min = -kInfinity;
    float max = kInfinity;
};

// Where an external output value lives in the output buffer.
struct ExternalOutput {
    std::uint32_t id = 0;
    std::size_t offset = 0;
};

} // namespace

void XnnpackNetwork::RuntimeDeleter::operator()(xnn_runtime* runtime) const
{
    xnn_delete_runtime(runtime);
}

// Translates the model's operators, in order, into XNNPACK nodes. The
// checks (and the decoding of float16 and folded constants) are the OpenCV
// importer's own, through TfliteGraph; its layer helpers are not used.
class XnnpackSubgraph {
public:
    XnnpackSubgraph(const TfliteModel& model, XnnpackNetwork& network)
        : model_(model), graph_(model), network_(network),
          values_(model.tensors().size(), XNN_INVALID_VALUE_ID)
    {
    }

    void build();

private:
    void layOutOutputs();
    void defineInput();
    void addOperator(const TfliteOperator& op);
    void createRuntime();

    void addConvolution(const TfliteOperator& op, bool isDepthwise);
    void addTransposedConvolution(const TfliteOperator& op);
    void addPooling(const TfliteOperator& op, bool isMax);
    void addPad(const TfliteOperator& op);
    void addBinary(const TfliteOperator& op, bool isAdd);
    void addUnary(const TfliteOperator& op);
    void addPrelu(const TfliteOperator& op);
    void addMean(const TfliteOperator& op);
    void addResize(const TfliteOperator& op);
    void addReshape(const TfliteOperator& op);
    void addConcatenation(const TfliteOperator& op);

    // The value an operator reads; fails if nothing wrote it yet.
    std::uint32_t activation(int tensor) const;
    // A new value for an operator's output tensor (external where it, or
    // the concatenation it is part of, is a model output).
    std::uint32_t defineOutput(int tensor);
    // A static value holding a constant tensor, with the given dimensions
    // (the model's own when empty).
    std::uint32_t defineConstant(int tensor, std::vector<std::size_t> dims = {});
    std::uint32_t defineConstant(std::vector<float> values, std::vector<std::size_t> dims);
    std::uint32_t defineValue(const std::vector<std::size_t>& dims, const void* data,
                              std::uint32_t externalId, std::uint32_t flags);
    Range fusedRange(std::int8_t activation) const;
    void check(xnn_status status, const char* what) const;

    static std::vector<std::size_t> dimsOf(const std::vector<int>& shape)
    {
        return {shape.begin(), shape.end()};
    }

    const TfliteModel& model_;
    TfliteGraph graph_;
    XnnpackNetwork& network_;
    SubgraphPtr subgraph_;
    std::vector<std::uint32_t> values_;
    std::uint32_t externalCount_ = 1; // the input is external value 0
    std::map<int, ExternalOutput> externalOutputs_;
    std::vector<int> joinedOutputs_; // concatenations already satisfied in place
};

void XnnpackSubgraph::build()
{
    if (model_.inputs().size() != 1 || model_.outputs().empty()) {
        throw TfliteImportFailure{"model must have one input and some outputs"};
    }
    layOutOutputs();
    xnn_subgraph_t subgraph = nullptr;
    check(xnn_create_subgraph(externalCount_, 0, &subgraph), "subgraph");
    subgraph_.reset(subgraph);
    defineInput();
    int index = 0;
    for (const TfliteOperator& op : model_.operators()) {
        graph_.beginOperator("op" + std::to_string(index++));
        addOperator(op);
    }
    graph_.beginOperator("outputs");
    for (const auto& [tensor, external] : externalOutputs_) {
        graph_.require(values_[std::size_t(tensor)] != XNN_INVALID_VALUE_ID,
                       "a model output is never computed");
    }
    createRuntime();
}

// Model outputs sit one after another in one buffer. An output that is a
// concatenation along an axis with only unit dimensions before it is the
// concatenation of consecutive runs: each part becomes an external output
// at its place in the buffer.
void XnnpackSubgraph::layOutOutputs()
{
    std::map<int, std::size_t> outputOffsets;
    std::size_t total = 0;
    for (int output : model_.outputs()) {
        const TfliteTensor& tensor = model_.tensors()[std::size_t(output)];
        if (tensor.type != TfliteTensorType::Float32 || outputOffsets.count(output)) {
            throw TfliteImportFailure{"outputs must be distinct float32 tensors"};
        }
        const auto count = std::size_t(elementCount(tensor.shape));
        outputOffsets[output] = total;
        network_.outputs_.push_back({total, count});
        total += count;
    }
    network_.outputBuffer_.assign(total + kReadSlack, 0.0f);

    std::map<int, std::size_t> remaining = outputOffsets;
    for (const TfliteOperator& op : model_.operators()) {
        if (op.builtinCode != tflite_op::kConcatenation || op.outputs.size() != 1 ||
            !remaining.count(op.outputs[0])) {
            continue;
        }
        const int joined = op.outputs[0];
        const auto& shape = model_.tensors()[std::size_t(joined)].shape;
        const int rank = int(shape.size());
        const int axis = op.options.axis < 0 ? op.options.axis + rank : op.options.axis;
        if (axis < 0 || axis >= rank || op.options.fusedActivation != 0 ||
            !std::all_of(shape.begin(), shape.begin() + axis, [](int d) { return d == 1; })) {
            continue; // addConcatenation() rejects it
        }
        // Each part must be an operator's result, written nowhere else.
        const bool partsAreResults = std::all_of(op.inputs.begin(), op.inputs.end(), [&](int part) {
            return part >= 0 && part != model_.inputs()[0] && model_.tensorData(part).empty() &&
                   !externalOutputs_.count(part) && !outputOffsets.count(part) &&
                   std::count(op.inputs.begin(), op.inputs.end(), part) == 1;
        });
        if (!partsAreResults) {
            continue;
        }
        std::size_t offset = remaining[joined];
        for (int part : op.inputs) {
            externalOutputs_[part] = {externalCount_++, offset};
            offset += std::size_t(elementCount(model_.tensors()[std::size_t(part)].shape));
        }
        remaining.erase(joined);
        joinedOutputs_.push_back(joined);
    }
    for (const auto& [output, offset] : remaining) {
        externalOutputs_[output] = {externalCount_++, offset};
    }
}

void XnnpackSubgraph::defineInput()
{
    const int input = model_.inputs()[0];
    const TfliteTensor& tensor = graph_.tensor(input);
    if (tensor.type != TfliteTensorType::Float32 || tensor.shape.size() != 4 ||
        tensor.shape[0] != 1 || !model_.tensorData(input).empty()) {
        throw TfliteImportFailure{"input must be a float32 [1, H, W, C] tensor"};
    }
    network_.inputCount_ = std::size_t(elementCount(tensor.shape));
    network_.inputBuffer_.assign(network_.inputCount_ + kReadSlack, 0.0f);
    values_[std::size_t(input)] =
        defineValue(dimsOf(tensor.shape), nullptr, 0, XNN_VALUE_FLAG_EXTERNAL_INPUT);
}

void XnnpackSubgraph::addOperator(const TfliteOperator& op)
{
    switch (op.builtinCode) {
    case tflite_op::kDequantize:
        graph_.requireOperands(op, 1, 1);
        graph_.require(graph_.isConstant(op.inputs[0]), "only constants can be dequantized");
        graph_.requireShape(op.outputs[0], graph_.shapeOf(op.inputs[0]));
        return graph_.setFoldedConstant(op.outputs[0], graph_.constantFloats(op.inputs[0]));
    case tflite_op::kConv2D:
        return addConvolution(op, false);
    case tflite_op::kDepthwiseConv2D:
        return addConvolution(op, true);
    case tflite_op::kAveragePool2D:
        return addPooling(op, false);
    case tflite_op::kMaxPool2D:
        return addPooling(op, true);
    case tflite_op::kPad:
        return addPad(op);
    case tflite_op::kAdd:
        return addBinary(op, true);
    case tflite_op::kMul:
        return addBinary(op, false);
    case tflite_op::kRelu:
    case tflite_op::kLogistic:
    case tflite_op::kHardSwish:
        return addUnary(op);
    case tflite_op::kPrelu:
        return addPrelu(op);
    case tflite_op::kMean:
        return addMean(op);
    case tflite_op::kResizeBilinear:
        return addResize(op);
    case tflite_op::kReshape:
        return addReshape(op);
    case tflite_op::kConcatenation:
        return addConcatenation(op);
    case tflite_op::kCustom:
        if (op.customCode == "Convolution2DTransposeBias") {
            return addTransposedConvolution(op);
        }
        graph_.fail("unsupported custom operator '" + op.customCode + "'");
    default:
        graph_.fail("unsupported operator " + std::to_string(op.builtinCode));
    }
}

void XnnpackSubgraph::addConvolution(const TfliteOperator& op, bool isDepthwise)
{
    graph_.requireOperands(op, 2, 3);
    const int in = op.inputs[0], filter = op.inputs[1], out = op.outputs[0];
    const std::uint32_t input = activation(in);
    const auto& inShape = graph_.shapeOf(in);
    const auto& filterShape = graph_.shapeOf(filter);
    graph_.require(inShape.size() == 4 && filterShape.size() == 4,
                   "input and filter must be four-dimensional");
    const int channels = inShape[3];
    const TfliteOptions& o = op.options;
    const TfliteWindow rows =
        graph_.window(inShape[1], filterShape[1], o.strideHeight, o.dilationHeight, o.padding);
    const TfliteWindow columns =
        graph_.window(inShape[2], filterShape[2], o.strideWidth, o.dilationWidth, o.padding);
    const int outChannels = isDepthwise ? filterShape[3] : filterShape[0];
    if (isDepthwise) {
        graph_.require(filterShape[0] == 1 && outChannels % channels == 0,
                       "depthwise filter does not match the input");
    } else {
        graph_.require(filterShape[3] == channels, "filter does not match input channels");
    }
    graph_.requireShape(out, {1, rows.output, columns.output, outChannels});

    // TensorFlow Lite's filters are XNNPACK's: [O, kH, kW, I], depthwise
    // [1, kH, kW, C × multiplier].
    const std::uint32_t weights = defineConstant(filter);
    const int biasTensor = op.inputs.size() > 2 ? op.inputs[2] : -1;
    std::uint32_t bias;
    if (biasTensor >= 0) {
        graph_.requireShape(biasTensor, {outChannels});
        bias = defineConstant(biasTensor);
    } else {
        bias = defineConstant(std::vector<float>(std::size_t(outChannels), 0.0f),
                              {std::size_t(outChannels)});
    }
    const Range range = fusedRange(o.fusedActivation);
    const std::uint32_t output = defineOutput(out);
    if (isDepthwise) {
        check(xnn_define_depthwise_convolution_2d(
                  subgraph_.get(), rows.padBefore, columns.padAfter, rows.padAfter,
                  columns.padBefore, filterShape[1], filterShape[2], o.strideHeight, o.strideWidth,
                  o.dilationHeight, o.dilationWidth, outChannels / channels, channels, range.min,
                  range.max, input, weights, bias, output, 0),
              "depthwise convolution");
    } else {
        check(xnn_define_convolution_2d(subgraph_.get(), rows.padBefore, columns.padAfter,
                                        rows.padAfter, columns.padBefore, filterShape[1],
                                        filterShape[2], o.strideHeight, o.strideWidth,
                                        o.dilationHeight, o.dilationWidth, 1, channels, outChannels,
                                        range.min, range.max, input, weights, bias, output, 0),
              "convolution");
    }
}

void XnnpackSubgraph::addTransposedConvolution(const TfliteOperator& op)
{
    graph_.requireOperands(op, 3, 3);
    const int in = op.inputs[0], filter = op.inputs[1], biasTensor = op.inputs[2],
              out = op.outputs[0];
    const std::uint32_t input = activation(in);
    graph_.require(op.customOptions.size() >= 12, "transposed convolution options missing");
    std::int32_t raw[3];
    std::memcpy(raw, op.customOptions.data(), sizeof raw);
    const std::int32_t padding = raw[0], strideW = raw[1], strideH = raw[2];
    graph_.require(strideW >= 1 && strideW <= kMaxTfliteStride && strideH >= 1 &&
                       strideH <= kMaxTfliteStride,
                   "stride out of range");
    graph_.require(padding == 1 || padding == 2, "unknown padding"); // 1 SAME, 2 VALID
    const auto& inShape = graph_.shapeOf(in);
    const auto& filterShape = graph_.shapeOf(filter);
    graph_.require(inShape.size() == 4 && filterShape.size() == 4 && filterShape[3] == inShape[3],
                   "filter does not match input");
    const int outChannels = filterShape[0], kernelH = filterShape[1], kernelW = filterShape[2];
    graph_.require(kernelH <= kMaxTfliteKernel && kernelW <= kMaxTfliteKernel,
                   "kernel size out of range");
    graph_.requireShape(biasTensor, {outChannels});

    // The full result, trimmed evenly to SAME's size (VALID keeps it all).
    auto axis = [&](int inputSize, int kernel, int stride, int& outputSize, int& pad) {
        const int full = (inputSize - 1) * stride + kernel;
        outputSize = padding == 1 ? inputSize * stride : full;
        const int total = full - outputSize;
        graph_.require(total >= 0 && total % 2 == 0,
                       "uneven transposed convolution padding is not supported");
        pad = total / 2;
    };
    int outH, outW, padH, padW;
    axis(inShape[1], kernelH, strideH, outH, padH);
    axis(inShape[2], kernelW, strideW, outW, padW);
    graph_.requireShape(out, {1, outH, outW, outChannels});

    // TensorFlow Lite's [O, kH, kW, I] is XNNPACK's deconvolution layout.
    const std::uint32_t weights = defineConstant(filter);
    const std::uint32_t bias = defineConstant(biasTensor);
    const std::uint32_t output = defineOutput(out);
    check(xnn_define_deconvolution_2d(subgraph_.get(), padH, padW, padH, padW, 0, 0, kernelH,
                                      kernelW, strideH, strideW, 1, 1, 1, inShape[3], outChannels,
                                      -kInfinity, kInfinity, input, weights, bias, output, 0),
          "transposed convolution");
}

void XnnpackSubgraph::addPooling(const TfliteOperator& op, bool isMax)
{
    graph_.requireOperands(op, 1, 1);
    const int in = op.inputs[0], out = op.outputs[0];
    const std::uint32_t input = activation(in);
    const auto& inShape = graph_.shapeOf(in);
    graph_.require(inShape.size() == 4, "expected a [1, H, W, C] activation");
    const TfliteOptions& o = op.options;
    const TfliteWindow rows =
        graph_.window(inShape[1], o.filterHeight, o.strideHeight, 1, o.padding);
    const TfliteWindow columns =
        graph_.window(inShape[2], o.filterWidth, o.strideWidth, 1, o.padding);
    graph_.requireShape(out, {1, rows.output, columns.output, inShape[3]});
    const Range range = fusedRange(o.fusedActivation);
    const std::uint32_t output = defineOutput(out);
    if (isMax) {
        check(xnn_define_max_pooling_2d(subgraph_.get(), rows.padBefore, columns.padAfter,
                                        rows.padAfter, columns.padBefore, o.filterHeight,
                                        o.filterWidth, o.strideHeight, o.strideWidth, 1, 1,
                                        range.min, range.max, input, output, 0),
              "max pooling");
    } else {
        // Padded positions do not count towards an average: XNNPACK pads
        // as TensorFlow's SAME does when told so, and computes the padding.
        const bool isPadded =
            rows.padBefore + rows.padAfter + columns.padBefore + columns.padAfter > 0;
        check(xnn_define_average_pooling_2d(subgraph_.get(), 0, 0, 0, 0, o.filterHeight,
                                            o.filterWidth, o.strideHeight, o.strideWidth, range.min,
                                            range.max, input, output,
                                            isPadded ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0),
              "average pooling");
    }
}

void XnnpackSubgraph::addPad(const TfliteOperator& op)
{
    graph_.requireOperands(op, 2, 2);
    const int in = op.inputs[0], out = op.outputs[0];
    const std::uint32_t input = activation(in);
    const auto& inShape = graph_.shapeOf(in);
    graph_.require(inShape.size() == 4, "expected a [1, H, W, C] activation");
    graph_.requireShape(op.inputs[1], {4, 2});
    const std::vector<int> pads = graph_.constantInts(op.inputs[1]);
    std::size_t before[4], after[4];
    std::vector<int> padded(4);
    for (std::size_t d = 0; d < 4; ++d) {
        graph_.require(pads[2 * d] >= 0 && pads[2 * d] <= kMaxTflitePadding &&
                           pads[2 * d + 1] >= 0 && pads[2 * d + 1] <= kMaxTflitePadding,
                       "padding out of range");
        before[d] = std::size_t(pads[2 * d]);
        after[d] = std::size_t(pads[2 * d + 1]);
        padded[d] = inShape[d] + pads[2 * d] + pads[2 * d + 1];
    }
    graph_.requireShape(out, padded);
    check(xnn_define_static_constant_pad(subgraph_.get(), before, after, 0.0f, input,
                                         defineOutput(out), 0),
          "pad");
}

// ADD and MUL of two tensors of one shape, or of a [1, H, W, C] tensor and
// a per-channel one ([C] or [1, 1, 1, C]), which may be a constant.
void XnnpackSubgraph::addBinary(const TfliteOperator& op, bool isAdd)
{
    graph_.requireOperands(op, 2, 2);
    int a = op.inputs[0], b = op.inputs[1];
    const int out = op.outputs[0];
    graph_.require(a >= 0 && b >= 0, "missing operand");
    if (graph_.shapeOf(a) != graph_.shapeOf(b) && graph_.shapeOf(b) == graph_.shapeOf(out)) {
        std::swap(a, b);
    }
    graph_.require(!graph_.isConstant(a), "the full-size operand must be computed");
    const auto& shape = graph_.shapeOf(a);
    std::uint32_t second;
    if (shape == graph_.shapeOf(b)) {
        graph_.require(!graph_.isConstant(b), "unsupported constant operand");
        second = activation(b);
    } else {
        graph_.require(shape.size() == 4, "unsupported broadcast");
        const int channels = shape[3];
        const auto& other = graph_.shapeOf(b);
        graph_.require(other == std::vector<int>{channels} ||
                           other == std::vector<int>{1, 1, 1, channels},
                       "unsupported broadcast");
        const std::vector<std::size_t> perChannel{1, 1, 1, std::size_t(channels)};
        second = graph_.isConstant(b) ? defineConstant(b, perChannel) : activation(b);
    }
    graph_.requireShape(out, shape);
    const std::uint32_t first = activation(a);
    const Range range = fusedRange(op.options.fusedActivation);
    const std::uint32_t output = defineOutput(out);
    check(isAdd ? xnn_define_add2(subgraph_.get(), range.min, range.max, first, second, output, 0)
                : xnn_define_multiply2(subgraph_.get(), range.min, range.max, first, second, output,
                                       0),
          isAdd ? "add" : "multiply");
}

void XnnpackSubgraph::addUnary(const TfliteOperator& op)
{
    graph_.requireOperands(op, 1, 1);
    const int in = op.inputs[0], out = op.outputs[0];
    const std::uint32_t input = activation(in);
    graph_.requireShape(out, graph_.shapeOf(in));
    const std::uint32_t output = defineOutput(out);
    switch (op.builtinCode) {
    case tflite_op::kRelu:
        return check(xnn_define_clamp(subgraph_.get(), 0.0f, kInfinity, input, output, 0), "ReLU");
    case tflite_op::kLogistic:
        return check(xnn_define_sigmoid(subgraph_.get(), input, output, 0), "logistic");
    default:
        return check(xnn_define_hardswish(subgraph_.get(), input, output, 0), "hard swish");
    }
}

void XnnpackSubgraph::addPrelu(const TfliteOperator& op)
{
    graph_.requireOperands(op, 2, 2);
    const int in = op.inputs[0], out = op.outputs[0];
    const std::uint32_t input = activation(in);
    const auto& inShape = graph_.shapeOf(in);
    graph_.require(inShape.size() == 4, "expected a [1, H, W, C] activation");
    const int channels = inShape[3];
    const auto& alphaShape = graph_.shapeOf(op.inputs[1]);
    graph_.require(elementCount(alphaShape) == channels && alphaShape.back() == channels,
                   "only per-channel slopes are supported");
    graph_.requireShape(out, inShape);
    const std::uint32_t slopes = defineConstant(op.inputs[1], {std::size_t(channels)});
    check(xnn_define_prelu(subgraph_.get(), input, slopes, defineOutput(out), 0), "PReLU");
}

void XnnpackSubgraph::addMean(const TfliteOperator& op)
{
    graph_.requireOperands(op, 2, 2);
    const int in = op.inputs[0], out = op.outputs[0];
    const std::uint32_t input = activation(in);
    const auto& inShape = graph_.shapeOf(in);
    graph_.require(inShape.size() == 4, "expected a [1, H, W, C] activation");
    std::vector<int> axes = graph_.constantInts(op.inputs[1]);
    for (int& axis : axes) {
        axis = axis < 0 ? axis + 4 : axis;
    }
    std::sort(axes.begin(), axes.end());
    graph_.require(axes == std::vector<int>({1, 2}),
                   "only the mean over height and width is supported");
    graph_.require(op.options.keepDims, "only the mean that keeps its dimensions is supported");
    graph_.requireShape(out, {1, 1, 1, inShape[3]});
    check(xnn_define_global_average_pooling_2d(subgraph_.get(), -kInfinity, kInfinity, input,
                                               defineOutput(out), 0),
          "mean");
}

void XnnpackSubgraph::addResize(const TfliteOperator& op)
{
    graph_.requireOperands(op, 2, 2);
    const int in = op.inputs[0], out = op.outputs[0];
    const std::uint32_t input = activation(in);
    const auto& inShape = graph_.shapeOf(in);
    graph_.require(inShape.size() == 4, "expected a [1, H, W, C] activation");
    graph_.requireShape(op.inputs[1], {2});
    const std::vector<int> size = graph_.constantInts(op.inputs[1]);
    graph_.require(size[0] >= 1 && size[0] <= 16384 && size[1] >= 1 && size[1] <= 16384,
                   "size out of range");
    const TfliteOptions& o = op.options;
    graph_.require(!(o.alignCorners && o.halfPixelCenters),
                   "align corners and half-pixel centres together");
    graph_.requireShape(out, {1, size[0], size[1], inShape[3]});
    // XNNPACK samples at half-pixel centres unless told otherwise.
    const std::uint32_t flags = o.alignCorners        ? XNN_FLAG_ALIGN_CORNERS
                                : !o.halfPixelCenters ? XNN_FLAG_TENSORFLOW_LEGACY_MODE
                                                      : 0;
    check(xnn_define_static_resize_bilinear_2d(subgraph_.get(), std::size_t(size[0]),
                                               std::size_t(size[1]), input, defineOutput(out),
                                               flags),
          "resize");
}

void XnnpackSubgraph::addReshape(const TfliteOperator& op)
{
    graph_.requireOperands(op, 1, 2);
    const int in = op.inputs[0], out = op.outputs[0];
    const std::uint32_t input = activation(in);
    const auto& outShape = graph_.shapeOf(out);
    graph_.require(elementCount(graph_.shapeOf(in)) == elementCount(outShape),
                   "reshape changes the element count");
    graph_.require(outShape.size() <= XNN_MAX_TENSOR_DIMS, "reshape to too many dimensions");
    const std::vector<std::size_t> dims = dimsOf(outShape);
    check(xnn_define_static_reshape(subgraph_.get(), dims.size(), dims.data(), input,
                                    defineOutput(out), 0),
          "reshape");
}

void XnnpackSubgraph::addConcatenation(const TfliteOperator& op)
{
    graph_.require(op.outputs.size() == 1 && std::find(joinedOutputs_.begin(), joinedOutputs_.end(),
                                                       op.outputs[0]) != joinedOutputs_.end(),
                   "only a model output joined along its outermost axis can be concatenated");
    const auto& outShape = graph_.shapeOf(op.outputs[0]);
    const int rank = int(outShape.size());
    const int axis = op.options.axis < 0 ? op.options.axis + rank : op.options.axis;
    int total = 0;
    for (int part : op.inputs) {
        activation(part); // each part was written in place
        const auto& shape = graph_.shapeOf(part);
        graph_.require(int(shape.size()) == rank, "operands of different rank");
        for (int d = 0; d < rank; ++d) {
            graph_.require(d == axis || shape[std::size_t(d)] == outShape[std::size_t(d)],
                           "operand shapes differ");
        }
        total += shape[std::size_t(axis)];
    }
    graph_.require(total == outShape[std::size_t(axis)],
                   "concatenated size does not match the output");
}

std::uint32_t XnnpackSubgraph::activation(int tensor) const
{
    graph_.require(tensor >= 0, "missing operand");
    const std::uint32_t id = values_[std::size_t(tensor)];
    if (id == XNN_INVALID_VALUE_ID) {
        graph_.fail("tensor '" + graph_.tensor(tensor).name + "' is not computed before use");
    }
    return id;
}

std::uint32_t XnnpackSubgraph::defineOutput(int tensor)
{
    graph_.require(tensor >= 0, "missing output");
    graph_.require(values_[std::size_t(tensor)] == XNN_INVALID_VALUE_ID &&
                       !graph_.isConstant(tensor),
                   "output tensor written twice");
    const TfliteTensor& t = graph_.tensor(tensor);
    graph_.require(t.type == TfliteTensorType::Float32, "outputs must be float32");
    graph_.require(t.shape.size() <= XNN_MAX_TENSOR_DIMS, "tensor has too many dimensions");
    std::uint32_t externalId = XNN_INVALID_VALUE_ID;
    std::uint32_t flags = 0;
    if (const auto external = externalOutputs_.find(tensor); external != externalOutputs_.end()) {
        externalId = external->second.id;
        flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
    }
    const std::uint32_t id = defineValue(dimsOf(t.shape), nullptr, externalId, flags);
    values_[std::size_t(tensor)] = id;
    return id;
}

std::uint32_t XnnpackSubgraph::defineConstant(int tensor, std::vector<std::size_t> dims)
{
    graph_.require(graph_.isConstant(tensor), "expected a constant operand");
    if (dims.empty()) {
        dims = dimsOf(graph_.shapeOf(tensor));
    }
    return defineConstant(graph_.constantFloats(tensor), std::move(dims));
}

std::uint32_t XnnpackSubgraph::defineConstant(std::vector<float> values,
                                              std::vector<std::size_t> dims)
{
    values.resize(values.size() + kReadSlack, 0.0f);
    const float* data = network_.constants_.emplace_back(std::move(values)).data();
    return defineValue(dims, data, XNN_INVALID_VALUE_ID, 0);
}

std::uint32_t XnnpackSubgraph::defineValue(const std::vector<std::size_t>& dims, const void* data,
                                           std::uint32_t externalId, std::uint32_t flags)
{
    std::uint32_t id = XNN_INVALID_VALUE_ID;
    check(xnn_define_tensor_value(subgraph_.get(), xnn_datatype_fp32, dims.size(), dims.data(),
                                  data, externalId, flags, &id),
          "tensor");
    return id;
}

Range XnnpackSubgraph::fusedRange(std::int8_t activation) const
{
    switch (activation) {
    case 0:
        return {};
    case 1:
        return {0.0f, kInfinity};
    case 3:
        return {0.0f, 6.0f};
    default:
        graph_.fail("unsupported fused activation");
    }
}

void XnnpackSubgraph::check(xnn_status status, const char* what) const
{
    if (status != xnn_status_success) {
        graph_.fail(std::string("XNNPACK refused the ") + what + " (status " +
                    std::to_string(int(status)) + ")");
    }
}

// The runtime, with every external value bound to the network's buffers
// once, then a first run on zeros so that a network that builds also runs.
void XnnpackSubgraph::createRuntime()
{
    xnn_runtime_t runtime = nullptr;
    check(xnn_create_runtime_v2(subgraph_.get(), nullptr, 0, &runtime), "runtime");
    network_.runtime_.reset(runtime);
    std::vector<xnn_external_value> externals{{0, network_.inputBuffer_.data()}};
    for (const auto& [tensor, external] : externalOutputs_) {
        externals.push_back({external.id, network_.outputBuffer_.data() + external.offset});
    }
    check(xnn_setup_runtime(runtime, externals.size(), externals.data()), "buffers");
    check(xnn_invoke_runtime(runtime), "first run");
}

Result<std::unique_ptr<XnnpackNetwork>> XnnpackNetwork::build(const TfliteModel& model)
{
    if (const xnn_status status = xnn_initialize(nullptr); status != xnn_status_success) {
        return Error{ENOTSUP, status == xnn_status_unsupported_hardware
                                  ? "XNNPACK does not support this processor"
                                  : "XNNPACK failed to start"};
    }
    std::unique_ptr<XnnpackNetwork> network(new XnnpackNetwork);
    try {
        XnnpackSubgraph(model, *network).build();
    } catch (const TfliteImportFailure& failure) {
        return Error{EINVAL, failure.reason};
    } catch (const std::exception& exception) {
        return Error{EINVAL, std::string("XNNPACK import failed: ") + exception.what()};
    }
    return network;
}

XnnpackNetwork::~XnnpackNetwork() = default;

std::span<const float> XnnpackNetwork::output(std::size_t index) const
{
    const Output& o = outputs_.at(index);
    return {outputBuffer_.data() + o.offset, o.count};
}

bool XnnpackNetwork::run()
{
    const auto use = useChecker_.use();
    return xnn_invoke_runtime(runtime_.get()) == xnn_status_success;
}

} // namespace orvello::vision

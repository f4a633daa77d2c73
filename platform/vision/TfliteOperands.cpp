#include "vision/TfliteOperands.h"

#include <algorithm>
#include <cstring>

namespace orvello::vision {

namespace {

// The [1, H, W, C] shape of an operator's spatial input.
const std::vector<int>& spatialShape(const TfliteGraph& graph, int tensor)
{
    graph.require(tensor >= 0, "missing operand");
    const auto& shape = graph.shapeOf(tensor);
    graph.require(shape.size() == 4 && shape[0] == 1, "expected a [1, H, W, C] activation");
    return shape;
}

} // namespace

int checkModelInterface(const TfliteModel& model)
{
    if (model.inputs().size() != 1) {
        throw TfliteImportFailure{"model must have exactly one input"};
    }
    if (model.outputs().empty()) {
        throw TfliteImportFailure{"model has no outputs"};
    }
    const int input = model.inputs()[0];
    const TfliteTensor& tensor = model.tensors()[std::size_t(input)];
    if (tensor.type != TfliteTensorType::Float32 || tensor.shape.size() != 4 ||
        tensor.shape[0] != 1 || !model.tensorData(input).empty()) {
        throw TfliteImportFailure{"input must be a float32 [1, H, W, C] tensor"};
    }
    return input;
}

void foldDequantize(TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 1, 1);
    const int in = op.inputs[0], out = op.outputs[0];
    graph.require(graph.isConstant(in), "only constants can be dequantized");
    graph.require(graph.tensor(out).type == TfliteTensorType::Float32,
                  "dequantize must yield float32");
    graph.require(!graph.isConstant(out) && !graph.isWritten(out), "output tensor written twice");
    graph.requireShape(out, graph.shapeOf(in));
    graph.setFoldedConstant(out, graph.constantFloats(in));
}

TfliteConvolution checkConvolution(const TfliteGraph& graph, const TfliteOperator& op,
                                   bool isDepthwise)
{
    graph.requireOperands(op, 2, 3);
    const auto& inShape = spatialShape(graph, op.inputs[0]);
    const auto& filterShape = graph.shapeOf(op.inputs[1]);
    graph.require(filterShape.size() == 4, "filter must be four-dimensional");
    const TfliteOptions& o = op.options;
    TfliteConvolution c;
    c.channels = inShape[3];
    c.kernelH = filterShape[1];
    c.kernelW = filterShape[2];
    c.rows = graph.window(inShape[1], c.kernelH, o.strideHeight, o.dilationHeight, o.padding);
    c.columns = graph.window(inShape[2], c.kernelW, o.strideWidth, o.dilationWidth, o.padding);
    if (isDepthwise) {
        graph.require(filterShape[0] == 1, "depthwise filter must have one batch");
        c.outChannels = filterShape[3];
        graph.require(c.outChannels % c.channels == 0, "depthwise channels do not divide");
        graph.require(o.depthMultiplier == 0 || c.outChannels == c.channels * o.depthMultiplier,
                      "depth multiplier does not match the filter");
    } else {
        c.outChannels = filterShape[0];
        graph.require(filterShape[3] == c.channels, "filter does not match input channels");
    }
    graph.requireShape(op.outputs[0], {1, c.rows.output, c.columns.output, c.outChannels});
    c.biasTensor = op.inputs.size() > 2 ? op.inputs[2] : -1;
    if (c.biasTensor >= 0) {
        graph.requireShape(c.biasTensor, {c.outChannels});
    }
    return c;
}

TfliteTransposedConvolution checkTransposedConvolution(const TfliteGraph& graph,
                                                       const TfliteOperator& op)
{
    graph.requireOperands(op, 3, 3);
    const auto& inShape = spatialShape(graph, op.inputs[0]);
    graph.require(op.customOptions.size() >= 12, "transposed convolution options missing");
    std::int32_t raw[3];
    std::memcpy(raw, op.customOptions.data(), sizeof raw);
    const std::int32_t padding = raw[0]; // 1 SAME, 2 VALID
    TfliteTransposedConvolution c;
    c.strideW = raw[1];
    c.strideH = raw[2];
    graph.require(c.strideW >= 1 && c.strideW <= kMaxTfliteStride && c.strideH >= 1 &&
                      c.strideH <= kMaxTfliteStride,
                  "stride out of range");
    graph.require(padding == 1 || padding == 2, "unknown padding");

    const auto& filterShape = graph.shapeOf(op.inputs[1]);
    graph.require(filterShape.size() == 4 && filterShape[3] == inShape[3],
                  "filter does not match input");
    c.outChannels = filterShape[0];
    c.kernelH = filterShape[1];
    c.kernelW = filterShape[2];
    c.inChannels = inShape[3];
    graph.require(c.kernelH <= kMaxTfliteKernel && c.kernelW <= kMaxTfliteKernel,
                  "kernel size out of range");
    graph.requireShape(op.inputs[2], {c.outChannels});

    auto axis = [&](int inputSize, int kernel, int stride, int& outputSize, int& pad) {
        const int full = (inputSize - 1) * stride + kernel;
        outputSize = padding == 1 ? inputSize * stride : full;
        const int total = full - outputSize;
        graph.require(total >= 0 && total % 2 == 0,
                      "uneven transposed convolution padding is not supported");
        pad = total / 2;
    };
    int outH, outW;
    axis(inShape[1], c.kernelH, c.strideH, outH, c.padH);
    axis(inShape[2], c.kernelW, c.strideW, outW, c.padW);
    graph.requireShape(op.outputs[0], {1, outH, outW, c.outChannels});
    return c;
}

TflitePooling checkPooling(const TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 1, 1);
    const auto& inShape = spatialShape(graph, op.inputs[0]);
    const TfliteOptions& o = op.options;
    TflitePooling p;
    p.rows = graph.window(inShape[1], o.filterHeight, o.strideHeight, 1, o.padding);
    p.columns = graph.window(inShape[2], o.filterWidth, o.strideWidth, 1, o.padding);
    graph.requireShape(op.outputs[0], {1, p.rows.output, p.columns.output, inShape[3]});
    return p;
}

std::array<int, 8> checkPad(const TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 2, 2);
    const auto& inShape = spatialShape(graph, op.inputs[0]);
    graph.requireShape(op.inputs[1], {4, 2});
    const std::vector<int> values = graph.constantInts(op.inputs[1]);
    std::array<int, 8> pads;
    std::copy(values.begin(), values.end(), pads.begin());
    for (int pad : pads) {
        graph.require(pad >= 0 && pad <= kMaxTflitePadding, "padding out of range");
    }
    graph.require(pads[0] == 0 && pads[1] == 0, "batch padding is not supported");
    graph.requireShape(op.outputs[0],
                       {1, inShape[1] + pads[2] + pads[3], inShape[2] + pads[4] + pads[5],
                        inShape[3] + pads[6] + pads[7]});
    return pads;
}

TfliteBinary checkBinary(const TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 2, 2);
    TfliteBinary binary{op.inputs[0], op.inputs[1], false};
    graph.require(binary.a >= 0 && binary.b >= 0, "missing operand");
    const int out = op.outputs[0];
    if (graph.shapeOf(binary.a) != graph.shapeOf(binary.b) &&
        graph.shapeOf(binary.b) == graph.shapeOf(out)) {
        std::swap(binary.a, binary.b);
    }
    const auto& shape = graph.shapeOf(binary.a);
    if (shape != graph.shapeOf(binary.b) || graph.isConstant(binary.a) ||
        graph.isConstant(binary.b)) {
        const int channels = spatialShape(graph, binary.a)[3];
        const auto& other = graph.shapeOf(binary.b);
        graph.require(other == std::vector<int>{channels} ||
                          other == std::vector<int>{1, 1, 1, channels},
                      "unsupported broadcast");
        binary.isPerChannel = true;
    }
    graph.requireShape(out, shape);
    return binary;
}

void checkUnary(const TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 1, 1);
    graph.require(op.inputs[0] >= 0, "missing operand");
    graph.requireShape(op.outputs[0], graph.shapeOf(op.inputs[0]));
}

int checkPrelu(const TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 2, 2);
    const auto& inShape = spatialShape(graph, op.inputs[0]);
    const int channels = inShape[3];
    const auto& alphaShape = graph.shapeOf(op.inputs[1]);
    graph.require(elementCount(alphaShape) == channels && alphaShape.back() == channels,
                  "only per-channel slopes are supported");
    graph.requireShape(op.outputs[0], inShape);
    return channels;
}

int checkMean(const TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 2, 2);
    const int channels = spatialShape(graph, op.inputs[0])[3];
    std::vector<int> axes = graph.constantInts(op.inputs[1]);
    for (int& axis : axes) {
        axis = axis < 0 ? axis + 4 : axis;
    }
    std::sort(axes.begin(), axes.end());
    graph.require(axes == std::vector<int>({1, 2}),
                  "only the mean over height and width is supported");
    graph.requireShape(op.outputs[0], op.options.keepDims ? std::vector<int>{1, 1, 1, channels}
                                                          : std::vector<int>{1, channels});
    return channels;
}

std::array<int, 2> checkResize(const TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 2, 2);
    const auto& inShape = spatialShape(graph, op.inputs[0]);
    graph.requireShape(op.inputs[1], {2});
    const std::vector<int> size = graph.constantInts(op.inputs[1]);
    graph.require(size[0] >= 1 && size[0] <= 16384 && size[1] >= 1 && size[1] <= 16384,
                  "size out of range");
    graph.require(!(op.options.alignCorners && op.options.halfPixelCenters),
                  "align corners and half-pixel centres together");
    graph.requireShape(op.outputs[0], {1, size[0], size[1], inShape[3]});
    return {size[0], size[1]};
}

void checkReshape(const TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 1, 2);
    graph.require(op.inputs[0] >= 0, "missing operand");
    const auto& outShape = graph.shapeOf(op.outputs[0]);
    graph.require(elementCount(graph.shapeOf(op.inputs[0])) == elementCount(outShape),
                  "reshape changes the element count");
    if (op.inputs.size() > 1 && op.inputs[1] >= 0 && graph.isConstant(op.inputs[1])) {
        graph.require(graph.constantInts(op.inputs[1]).size() == outShape.size(),
                      "reshape target does not match the output");
    }
}

int checkConcatenation(const TfliteGraph& graph, const TfliteOperator& op)
{
    graph.require(op.inputs.size() >= 1 && op.inputs.size() <= 64 && op.outputs.size() == 1,
                  "wrong number of operands");
    const auto& outShape = graph.shapeOf(op.outputs[0]);
    const int rank = int(outShape.size());
    const int axis = op.options.axis < 0 ? op.options.axis + rank : op.options.axis;
    graph.require(axis >= 0 && axis < rank, "axis out of range");
    int total = 0;
    for (int in : op.inputs) {
        graph.require(in >= 0, "missing operand");
        const auto& shape = graph.shapeOf(in);
        graph.require(int(shape.size()) == rank, "operands of different rank");
        for (int d = 0; d < rank; ++d) {
            graph.require(d == axis || shape[std::size_t(d)] == outShape[std::size_t(d)],
                          "operand shapes differ");
        }
        total += shape[std::size_t(axis)];
    }
    graph.require(total == outShape[std::size_t(axis)],
                  "concatenated size does not match the output");
    return axis;
}

} // namespace orvello::vision

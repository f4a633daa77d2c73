/*
 * Translates one TensorFlow Lite operator at a time into OpenCV DNN layers, with a switch on the
 * operator code choosing the translator. A typical translator checks the operands, works out the
 * output shape and compares it with the declared one, reorders the weights, adds its layers and
 * records the result under the output tensor. Declared shapes are NHWC, while a value with isNchw
 * set is stored as NCHW, so much of the index arithmetic here converts between the two. Results
 * pass from operator to operator through the graph, so a tensor's producer has to be translated
 * before its readers.
 */
#include "vision/TfliteOperators.h"

#include "vision/TfliteActivations.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace orvello::vision {

namespace {

// Adds no layer: the constant's values are read as floats during import and stored as the output's
// constant, where a later operator can fetch them with constantFloats like any stored weights.
void addDequantize(TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 1, 1);
    const int in = op.inputs[0], out = op.outputs[0];
    graph.require(graph.isConstant(in), "only constants can be dequantized");
    graph.require(graph.tensor(out).type == TfliteTensorType::Float32,
                  "dequantize must yield float32");
    // The output must have no value yet, because an operator translated earlier may already have
    // read it.
    graph.require(!graph.isConstant(out) && !graph.isWritten(out), "output tensor written twice");
    graph.requireShape(out, graph.shapeOf(in));
    graph.setFoldedConstant(out, graph.constantFloats(in));
}

// Treats both kinds as a grouped convolution. An ordinary one has a single group that reads all
// input channels; a depthwise one has a group per input channel, each reading one. With 32 input
// channels and a depthwise filter whose last dimension is 64, groups is 32, inPerGroup is 1 and
// each group yields two outputs.
void addConvolution(TfliteGraph& graph, const TfliteOperator& op, bool isDepthwise)
{
    graph.requireOperands(op, 2, 3);
    const int in = op.inputs[0], filter = op.inputs[1], out = op.outputs[0];
    // A negative index means no bias, whether the third input is absent or present but marked as
    // omitted.
    const int biasTensor = op.inputs.size() > 2 ? op.inputs[2] : -1;
    const TfliteValue input = graph.activation4d(in);
    const auto& inShape = graph.shapeOf(in);
    const auto& filterShape = graph.shapeOf(filter);
    graph.require(filterShape.size() == 4, "filter must be four-dimensional");
    const int height = inShape[1], width = inShape[2], channels = inShape[3];
    const int kernelH = filterShape[1], kernelW = filterShape[2];
    const TfliteOptions& o = op.options;
    const TfliteWindow rows =
        graph.window(height, kernelH, o.strideHeight, o.dilationHeight, o.padding);
    const TfliteWindow columns =
        graph.window(width, kernelW, o.strideWidth, o.dilationWidth, o.padding);

    int outChannels;
    int groups;
    int inPerGroup;
    if (isDepthwise) {
        graph.require(filterShape[0] == 1, "depthwise filter must have one batch");
        outChannels = filterShape[3];
        // Every group yields the same number of outputs, so the count must be a multiple of the
        // input channels: 32 inputs allow 64 outputs but not 48.
        graph.require(outChannels % channels == 0, "depthwise channels do not divide");
        // A multiplier of 0 counts as not stated, and the filter's shape then decides alone.
        graph.require(o.depthMultiplier == 0 || outChannels == channels * o.depthMultiplier,
                      "depth multiplier does not match the filter");
        groups = channels;
        inPerGroup = 1;
    } else {
        outChannels = filterShape[0];
        graph.require(filterShape[3] == channels, "filter does not match input channels");
        groups = 1;
        inPerGroup = channels;
    }
    // Later operators work from the declared shapes, so a difference from the computed window has
    // to stop the import here.
    graph.requireShape(out, {1, rows.output, columns.output, outChannels});

    const std::vector<float> weights = graph.constantFloats(filter);
    // Without a bias tensor these zeros stay, which lets the layer be set up the same way in both
    // cases, with bias_term on and two blobs.
    std::vector<float> bias(std::size_t(outChannels), 0.0f);
    if (biasTensor >= 0) {
        // The matrix built over bias.data() below reads outChannels floats, so the tensor has to
        // hold exactly that many.
        graph.requireShape(biasTensor, {outChannels});
        bias = graph.constantFloats(biasTensor);
    }

    // TFLite filters are [O, kH, kW, I] (depthwise: [1, kH, kW, O]);
    // OpenCV wants [O, I / groups, kH, kW].
    const int sizes[] = {outChannels, inPerGroup, kernelH, kernelW};
    cv::Mat blob(4, sizes, CV_32F);
    // A newly allocated blob is continuous, so one pointer can fill it from front to back. That
    // holds only while the loops nest in the blob's own order; the jumps are all on the reading
    // side.
    float* dst = blob.ptr<float>();
    for (int oc = 0; oc < outChannels; ++oc) {
        for (int ic = 0; ic < inPerGroup; ++ic) {
            for (int y = 0; y < kernelH; ++y) {
                for (int x = 0; x < kernelW; ++x) {
                    // For an ordinary 3x3 filter with 4 input channels, oc 1, ic 3, y 2, x 0 reads
                    // ((1 * 3 + 2) * 3 + 0) * 4 + 3 = 63. For a depthwise 3x3 filter with 8
                    // outputs, oc 5, y 1, x 2 reads (1 * 3 + 2) * 8 + 5 = 45. The casts make the
                    // products size_t instead of int.
                    const std::size_t from =
                        isDepthwise
                            ? (std::size_t(y) * kernelW + x) * outChannels + oc
                            : ((std::size_t(oc) * kernelH + y) * kernelW + x) * inPerGroup + ic;
                    *dst++ = weights[from];
                }
            }
        }
    }

    cv::dnn::LayerParams params;
    params.set("kernel_h", kernelH);
    params.set("kernel_w", kernelW);
    params.set("stride_h", o.strideHeight);
    params.set("stride_w", o.strideWidth);
    params.set("dilation_h", o.dilationHeight);
    params.set("dilation_w", o.dilationWidth);
    graph.setWindowParams(params, rows, columns, o.dilationHeight > 1 || o.dilationWidth > 1);
    params.set("num_output", outChannels);
    params.set("group", groups);
    params.set("bias_term", true);
    params.blobs.push_back(blob);
    // The matrix only borrows the vector's memory, which is freed when this function returns; the
    // clone gives the layer its own copy.
    params.blobs.push_back(cv::Mat(1, outChannels, CV_32F, bias.data()).clone());
    TfliteValue value = graph.addLayer("Convolution", params, {input});
    // The output tensor stands for the value after the activation, so the activation has to be
    // fused before the result is recorded.
    graph.setOutput(out, graph.fuseActivation(value, o.fusedActivation));
}

// Builds a deconvolution from a custom operator whose options arrive as raw bytes. Unlike
// addConvolution it requires a bias tensor and handles neither dilation nor a fused activation.
void addTransposedConvolution(TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 3, 3);
    const int in = op.inputs[0], filter = op.inputs[1], biasTensor = op.inputs[2],
              out = op.outputs[0];
    const TfliteValue input = graph.activation4d(in);
    // Three 32-bit integers take 12 bytes, so this check must precede the copy; further bytes are
    // ignored. The copy avoids reading integers through a pointer that may not be aligned for
    // them. Width comes before height in the strides.
    graph.require(op.customOptions.size() >= 12, "transposed convolution options missing");
    std::int32_t raw[3];
    std::memcpy(raw, op.customOptions.data(), sizeof raw);
    const std::int32_t padding = raw[0], strideW = raw[1], strideH = raw[2];
    graph.require(strideW >= 1 && strideW <= kMaxTfliteStride && strideH >= 1 &&
                      strideH <= kMaxTfliteStride,
                  "stride out of range");
    graph.require(padding == 1 || padding == 2, "unknown padding"); // 1 SAME, 2 VALID

    const auto& inShape = graph.shapeOf(in);
    const auto& filterShape = graph.shapeOf(filter);
    graph.require(filterShape.size() == 4 && filterShape[3] == inShape[3],
                  "filter does not match input");
    const int outChannels = filterShape[0], kernelH = filterShape[1], kernelW = filterShape[2];
    const int inChannels = inShape[3];
    // The sizes are worked out below without graph.window, so this function bounds the kernel and
    // the strides itself.
    graph.require(kernelH <= kMaxTfliteKernel && kernelW <= kMaxTfliteKernel,
                  "kernel size out of range");
    graph.requireShape(biasTensor, {outChannels});

    // Output size and the padding that trims the full result to it.
    auto axis = [&](int inputSize, int kernel, int stride, int& outputSize, int& pad) {
        // An input of 16 with kernel 4 and stride 2 gives a full size of 15 * 2 + 4 = 34. SAME
        // wants 16 * 2 = 32, so 2 are trimmed and pad is 1; VALID keeps all 34 with pad 0.
        const int full = (inputSize - 1) * stride + kernel;
        outputSize = padding == 1 ? inputSize * stride : full;
        const int total = std::max(0, full - outputSize);
        // The layer gets one pad per axis, applied at both ends, so an odd trim cannot be
        // expressed. Input 16, kernel 3 and stride 2 give 33 against 32 and are refused.
        graph.require(total % 2 == 0, "uneven transposed convolution padding is not supported");
        pad = total / 2;
    };
    int outH, outW, padH, padW;
    axis(inShape[1], kernelH, strideH, outH, padH);
    axis(inShape[2], kernelW, strideW, outW, padW);
    graph.requireShape(out, {1, outH, outW, outChannels});

    // TFLite [O, kH, kW, I] to OpenCV's deconvolution layout [I, O, kH, kW].
    const std::vector<float> weights = graph.constantFloats(filter);
    const int sizes[] = {inChannels, outChannels, kernelH, kernelW};
    cv::Mat blob(4, sizes, CV_32F);
    float* dst = blob.ptr<float>();
    // The input channel is the outermost loop here because it leads in the target layout, while in
    // the source it varies fastest. With 3 input channels and a 2x2 kernel, the second float
    // written (x 1, all else 0) comes from weights[3].
    for (int ic = 0; ic < inChannels; ++ic) {
        for (int oc = 0; oc < outChannels; ++oc) {
            for (int y = 0; y < kernelH; ++y) {
                for (int x = 0; x < kernelW; ++x) {
                    *dst++ =
                        weights[((std::size_t(oc) * kernelH + y) * kernelW + x) * inChannels + ic];
                }
            }
        }
    }
    std::vector<float> bias = graph.constantFloats(biasTensor);

    cv::dnn::LayerParams params;
    params.set("kernel_h", kernelH);
    params.set("kernel_w", kernelW);
    params.set("stride_h", strideH);
    params.set("stride_w", strideW);
    params.set("pad_h", padH);
    params.set("pad_w", padW);
    params.set("num_output", outChannels);
    params.set("bias_term", true);
    params.blobs.push_back(blob);
    params.blobs.push_back(cv::Mat(1, outChannels, CV_32F, bias.data()).clone());
    graph.setOutput(out, graph.addLayer("Deconvolution", params, {input}));
}

// The kind is OpenCV's own name for the pooling, "ave" or "max". Channels pass through unchanged,
// so only the two spatial axes need a window, with a dilation of 1.
void addPooling(TfliteGraph& graph, const TfliteOperator& op, const char* kind)
{
    graph.requireOperands(op, 1, 1);
    const int in = op.inputs[0], out = op.outputs[0];
    const TfliteValue input = graph.activation4d(in);
    const auto& inShape = graph.shapeOf(in);
    const TfliteOptions& o = op.options;
    const TfliteWindow rows =
        graph.window(inShape[1], o.filterHeight, o.strideHeight, 1, o.padding);
    const TfliteWindow columns =
        graph.window(inShape[2], o.filterWidth, o.strideWidth, 1, o.padding);
    graph.requireShape(out, {1, rows.output, columns.output, inShape[3]});

    cv::dnn::LayerParams params;
    params.set("pool", kind);
    params.set("kernel_h", o.filterHeight);
    params.set("kernel_w", o.filterWidth);
    params.set("stride_h", o.strideHeight);
    params.set("stride_w", o.strideWidth);
    graph.setWindowParams(params, rows, columns, false);
    // OpenCV rounds pooled sizes up by default, which could disagree with the shape checked above:
    // 5 rows with kernel 2, stride 2 and no padding would give 3 rows instead of 2.
    params.set("ceil_mode", false);
    // Padded positions do not count towards an average.
    params.set("ave_pool_padded_area", false);
    TfliteValue value = graph.addLayer("Pooling", params, {input});
    graph.setOutput(out, graph.fuseActivation(value, o.fusedActivation));
}

// Pads with zeros by the constant amounts in the second operand, which holds a before and after
// pair for each NHWC dimension.
void addPad(TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 2, 2);
    const int in = op.inputs[0], out = op.outputs[0];
    const TfliteValue input = graph.activation4d(in);
    // This shape guarantees the eight values that are indexed below.
    graph.requireShape(op.inputs[1], {4, 2});
    const std::vector<int> pads = graph.constantInts(op.inputs[1]);
    for (int pad : pads) {
        graph.require(pad >= 0 && pad <= kMaxTflitePadding, "padding out of range");
    }
    graph.require(pads[0] == 0 && pads[1] == 0, "batch padding is not supported");
    const auto& inShape = graph.shapeOf(in);
    // Pads {0,0, 1,1, 2,2, 0,4} turn [1, 8, 8, 16] into [1, 10, 12, 20]. In the blob's order the
    // channel pair moves forward, giving {0,0, 0,4, 1,1, 2,2}.
    graph.requireShape(out, {1, inShape[1] + pads[2] + pads[3], inShape[2] + pads[4] + pads[5],
                             inShape[3] + pads[6] + pads[7]});
    // NHWC pairs to NCHW pairs.
    const int nchw[] = {0, 0, pads[6], pads[7], pads[2], pads[3], pads[4], pads[5]};
    cv::dnn::LayerParams params;
    params.set("paddings", cv::dnn::DictValue::arrayInt(nchw, 8));
    params.set("value", 0.0f);
    graph.setOutput(out, graph.addLayer("Padding", params, {input}));
}

// ADD and MUL of two tensors of one shape, or of a [1, H, W, C] tensor and
// a per-channel one ([C] or [1, 1, 1, C]), which may be a constant.
void addBinary(TfliteGraph& graph, const TfliteOperator& op, bool isAdd)
{
    graph.requireOperands(op, 2, 2);
    int a = op.inputs[0], b = op.inputs[1];
    const int out = op.outputs[0];
    // A negative index marks an omitted operand, and the shape lookups below need both.
    graph.require(a >= 0 && b >= 0, "missing operand");
    auto isPerChannel = [&](int index, int channels) {
        const auto& shape = graph.shapeOf(index);
        return (shape == std::vector<int>{channels}) ||
               (shape == std::vector<int>{1, 1, 1, channels});
    };
    // The operand with the output's shape comes first.
    if (graph.shapeOf(a) != graph.shapeOf(b) && graph.shapeOf(b) == graph.shapeOf(out)) {
        std::swap(a, b);
    }
    cv::dnn::LayerParams params;
    TfliteValue value;
    // A constant goes to the other branch even when the shapes are equal; there it still has to
    // pass the per-channel test.
    if (graph.shapeOf(a) == graph.shapeOf(b) && !graph.isConstant(a) && !graph.isConstant(b)) {
        const TfliteValue va = graph.activation(a), vb = graph.activation(b);
        // Eltwise pairs elements by their position in the blobs, so equal declared shapes are not
        // enough: an NCHW and an NHWC blob would pair the wrong elements.
        graph.require(va.isNchw == vb.isNchw, "operands in different layouts");
        params.set("operation", isAdd ? "sum" : "prod");
        value = graph.addLayer("Eltwise", params, {va, vb});
    } else {
        const TfliteValue va = graph.activation4d(a);
        const int channels = graph.shapeOf(a)[3];
        graph.require(isPerChannel(b, channels), "unsupported broadcast");
        if (graph.isConstant(b)) {
            const std::vector<float> values = graph.constantFloats(b);
            // A Scale layer with a single blob takes it as the addend if bias_term is set and as
            // the factor if not, so this flag is all that separates ADD from MUL here.
            params.set("bias_term", isAdd);
            params.blobs.push_back(
                cv::Mat(1, channels, CV_32F, const_cast<float*>(values.data())).clone());
            value = graph.addLayer("Scale", params, {va});
        } else {
            // With two inputs and no bias_term the Scale layer multiplies, so only MUL can take
            // this path.
            graph.require(!isAdd, "unsupported broadcast addition");
            value = graph.addLayer("Scale", params, {va, graph.activation(b)});
        }
    }
    // The result has the shape of a, so this also refuses an output that matches neither operand.
    graph.requireShape(out, graph.shapeOf(a));
    graph.setOutput(out, graph.fuseActivation(value, op.options.fusedActivation));
}

// Serves functions that treat each value on its own. The layout does not matter to them, so any
// rank is taken through activation instead of activation4d.
void addElementwise(TfliteGraph& graph, const TfliteOperator& op, const char* type)
{
    // Has to run before addLayer, so that the layer types named by the kTflite constants are
    // known. It is called for each elementwise operator and must therefore tolerate repetition.
    registerTfliteActivations();
    graph.requireOperands(op, 1, 1);
    const int in = op.inputs[0], out = op.outputs[0];
    const TfliteValue input = graph.activation(in);
    graph.requireShape(out, graph.shapeOf(in));
    cv::dnn::LayerParams params;
    graph.setOutput(out, graph.addLayer(type, params, {input}));
}

void addPrelu(TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 2, 2);
    const int in = op.inputs[0], out = op.outputs[0];
    const TfliteValue input = graph.activation4d(in);
    const int channels = graph.shapeOf(in)[3];
    const auto& alphaShape = graph.shapeOf(op.inputs[1]);
    // For 16 channels, slopes of shape [16] or [1, 1, 16] pass. [16, 1, 1] has the right count but
    // fails on its last dimension, and [8, 8, 16] fails on the count.
    graph.require(elementCount(alphaShape) == channels && alphaShape.back() == channels,
                  "only per-channel slopes are supported");
    graph.requireShape(out, graph.shapeOf(in));
    std::vector<float> slopes = graph.constantFloats(op.inputs[1]);
    cv::dnn::LayerParams params;
    params.blobs.push_back(cv::Mat(1, channels, CV_32F, slopes.data()).clone());
    graph.setOutput(out, graph.addLayer("PReLU", params, {input}));
}

// A mean over height and width is the same as global average pooling, which is the layer added
// here.
void addMean(TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 2, 2);
    const int in = op.inputs[0], out = op.outputs[0];
    const TfliteValue input = graph.activation4d(in);
    std::vector<int> axes = graph.constantInts(op.inputs[1]);
    for (int& axis : axes) {
        // Negative axes count from the end of the four dimensions. {-2, -3} becomes {2, 1} and,
        // once sorted, {1, 2}; a repeated or out-of-range axis never matches and is refused.
        axis = axis < 0 ? axis + 4 : axis;
    }
    std::sort(axes.begin(), axes.end());
    graph.require(axes == std::vector<int>({1, 2}),
                  "only the mean over height and width is supported");
    const int channels = graph.shapeOf(in)[3];
    cv::dnn::LayerParams params;
    params.set("pool", "ave");
    params.set("global_pooling", true);
    TfliteValue value = graph.addLayer("Pooling", params, {input});
    // The pooled blob is [1, C, 1, 1], which already is the NCHW form of [1, 1, 1, C]. Only the
    // two-dimensional output needs a further layer.
    if (op.options.keepDims) {
        graph.requireShape(out, {1, 1, 1, channels});
    } else {
        graph.requireShape(out, {1, channels});
        cv::dnn::LayerParams reshape;
        const int dims[] = {1, channels};
        reshape.set("dim", cv::dnn::DictValue::arrayInt(dims, 2));
        value = graph.addLayer("Reshape", reshape, {value}, "_squeeze");
        // A [1, C] blob has its dimensions in the declared order, so the flag inherited from the
        // pooling must not stay set.
        value.isNchw = false;
    }
    graph.setOutput(out, value);
}

void addResize(TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 2, 2);
    const int in = op.inputs[0], out = op.outputs[0];
    const TfliteValue input = graph.activation4d(in);
    graph.requireShape(op.inputs[1], {2});
    // Height comes first, then width.
    const std::vector<int> size = graph.constantInts(op.inputs[1]);
    graph.require(size[0] >= 1 && size[0] <= 16384 && size[1] >= 1 && size[1] <= 16384,
                  "size out of range");
    // Each flag selects a different mapping from output to input positions, so at most one may be
    // set. Both off is accepted and passed on.
    graph.require(!(op.options.alignCorners && op.options.halfPixelCenters),
                  "align corners and half-pixel centres together");
    const auto& inShape = graph.shapeOf(in);
    graph.requireShape(out, {1, size[0], size[1], inShape[3]});
    cv::dnn::LayerParams params;
    params.set("interpolation", "bilinear");
    params.set("height", size[0]);
    params.set("width", size[1]);
    params.set("align_corners", op.options.alignCorners);
    params.set("half_pixel_centers", op.options.halfPixelCenters);
    graph.setOutput(out, graph.addLayer("Resize", params, {input}));
}

// A reshape keeps the elements in NHWC order, which an NCHW blob does not have. For [1, 2, 2, 3]
// the second element is channel 1 of the first pixel, but the NCHW blob holds channel 0 of the
// next pixel there. So the value goes to NHWC, is reshaped, and returns to NCHW if the output is
// four-dimensional with a batch of 1.
void addReshape(TfliteGraph& graph, const TfliteOperator& op)
{
    graph.requireOperands(op, 1, 2);
    const int in = op.inputs[0], out = op.outputs[0];
    TfliteValue value = graph.activation(in);
    const auto& inShape = graph.shapeOf(in);
    const auto& outShape = graph.shapeOf(out);
    graph.require(elementCount(inShape) == elementCount(outShape),
                  "reshape changes the element count");
    // Only the rank of the target is compared. The sizes used come from the declared output shape,
    // so a -1 placeholder in the target has no effect.
    if (op.inputs.size() > 1 && op.inputs[1] >= 0 && graph.isConstant(op.inputs[1])) {
        std::vector<int> target = graph.constantInts(op.inputs[1]);
        graph.require(target.size() == outShape.size(), "reshape target does not match the output");
    }
    // The permute can be left out only where both orders list the elements alike, as for [1, 1, 1,
    // C].
    if (value.isNchw && needsTflitePermute(inShape)) {
        cv::dnn::LayerParams params;
        // The temporary array lives until the end of this statement, and arrayInt copies its
        // values before then.
        params.set("order", cv::dnn::DictValue::arrayInt(std::array{0, 2, 3, 1}.data(), 4));
        value = graph.addLayer("Permute", params, {value}, "_nhwc");
    }
    cv::dnn::LayerParams params;
    params.set("dim", cv::dnn::DictValue::arrayInt(outShape.data(), int(outShape.size())));
    value = graph.addLayer("Reshape", params, {value});
    value.isNchw = false;
    if (outShape.size() == 4 && outShape[0] == 1) {
        // Back to NCHW so spatial operators can follow.
        cv::dnn::LayerParams back;
        if (needsTflitePermute(outShape)) {
            back.set("order", cv::dnn::DictValue::arrayInt(std::array{0, 3, 1, 2}.data(), 4));
            value = graph.addLayer("Permute", back, {value}, "_nchw");
        } else {
            // Here no element has to move, so a reshape that only renames the dimensions is
            // enough: [1, 1, 1, C] becomes [1, C, 1, 1].
            const int dims[] = {1, outShape[3], outShape[1], outShape[2]};
            back.set("dim", cv::dnn::DictValue::arrayInt(dims, 4));
            value = graph.addLayer("Reshape", back, {value}, "_nchw");
        }
        value.isNchw = true;
    }
    graph.setOutput(out, value);
}

void addConcatenation(TfliteGraph& graph, const TfliteOperator& op)
{
    graph.require(op.inputs.size() >= 1 && op.inputs.size() <= 64 && op.outputs.size() == 1,
                  "wrong number of operands");
    const int out = op.outputs[0];
    const auto& outShape = graph.shapeOf(out);
    const int rank = int(outShape.size());
    // A negative axis counts from the end: -1 with rank 4 is 3.
    int axis = op.options.axis < 0 ? op.options.axis + rank : op.options.axis;
    graph.require(axis >= 0 && axis < rank, "axis out of range");
    std::vector<TfliteValue> inputs;
    int total = 0;
    for (int in : op.inputs) {
        const TfliteValue value = graph.activation(in);
        const auto& shape = graph.shapeOf(in);
        graph.require(int(shape.size()) == rank, "operands of different rank");
        for (int d = 0; d < rank; ++d) {
            // Sizes may differ only along the axis. On axis 3, [1, 16, 16, 8] and [1, 16, 16, 24]
            // add up to a total of 32, which the output must declare.
            graph.require(d == axis || shape[std::size_t(d)] == outShape[std::size_t(d)],
                          "operand shapes differ");
        }
        total += shape[std::size_t(axis)];
        // One blob axis serves all inputs, so it must mean the same dimension in each of them.
        graph.require(inputs.empty() || inputs.front().isNchw == value.isNchw,
                      "operands in different layouts");
        inputs.push_back(value);
    }
    graph.require(total == outShape[std::size_t(axis)],
                  "concatenated size does not match the output");
    int blobAxis = axis;
    if (inputs.front().isNchw) {
        // Indexed by the NHWC axis: channels, 3, are blob axis 1, and height, 1, is blob axis 2.
        // Four entries suffice only as long as isNchw is set on four-dimensional values alone.
        static constexpr int kNhwcToNchw[] = {0, 2, 3, 1};
        blobAxis = kNhwcToNchw[axis];
    }
    cv::dnn::LayerParams params;
    params.set("axis", blobAxis);
    TfliteValue value = graph.addLayer("Concat", params, inputs);
    graph.setOutput(out, graph.fuseActivation(value, op.options.fusedActivation));
}

} // namespace

void addTfliteOperator(TfliteGraph& graph, const TfliteOperator& op)
{
    switch (op.builtinCode) {
    case tflite_op::kDequantize:
        return addDequantize(graph, op);
    case tflite_op::kConv2D:
        return addConvolution(graph, op, false);
    case tflite_op::kDepthwiseConv2D:
        return addConvolution(graph, op, true);
    case tflite_op::kAveragePool2D:
        return addPooling(graph, op, "ave");
    case tflite_op::kMaxPool2D:
        return addPooling(graph, op, "max");
    case tflite_op::kPad:
        return addPad(graph, op);
    case tflite_op::kAdd:
        return addBinary(graph, op, true);
    case tflite_op::kMul:
        return addBinary(graph, op, false);
    case tflite_op::kRelu:
        return addElementwise(graph, op, "ReLU");
    case tflite_op::kLogistic:
        return addElementwise(graph, op, kTfliteLogisticLayer);
    case tflite_op::kHardSwish:
        return addElementwise(graph, op, kTfliteHardSwishLayer);
    case tflite_op::kPrelu:
        return addPrelu(graph, op);
    case tflite_op::kMean:
        return addMean(graph, op);
    case tflite_op::kResizeBilinear:
        return addResize(graph, op);
    case tflite_op::kReshape:
        return addReshape(graph, op);
    case tflite_op::kConcatenation:
        return addConcatenation(graph, op);
    case tflite_op::kCustom:
        if (op.customCode == "Convolution2DTransposeBias") {
            return addTransposedConvolution(graph, op);
        }
        // This call must leave by throwing; if it returned, control would run on into the default
        // case.
        graph.fail("unsupported custom operator '" + op.customCode + "'");
    default:
        graph.fail("unsupported operator " + std::to_string(op.builtinCode));
    }
}

} // namespace orvello::vision

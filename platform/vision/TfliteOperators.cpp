#include "vision/TfliteOperators.h"

#include "vision/TfliteActivations.h"
#include "vision/TfliteOperands.h"

#include <algorithm>
#include <array>

namespace orvello::vision {

namespace {

void addConvolution(TfliteGraph& graph, const TfliteOperator& op, bool isDepthwise)
{
    const TfliteConvolution c = checkConvolution(graph, op, isDepthwise);
    const TfliteValue input = graph.activation4d(op.inputs[0]);
    const int groups = isDepthwise ? c.channels : 1;
    const int inPerGroup = isDepthwise ? 1 : c.channels;
    const std::vector<float> weights = graph.constantFloats(op.inputs[1]);
    const std::vector<float> bias = c.biasTensor >= 0
                                        ? graph.constantFloats(c.biasTensor)
                                        : std::vector<float>(std::size_t(c.outChannels), 0.0f);

    // TFLite filters are [O, kH, kW, I] (depthwise: [1, kH, kW, O]);
    // OpenCV wants [O, I / groups, kH, kW].
    const int sizes[] = {c.outChannels, inPerGroup, c.kernelH, c.kernelW};
    cv::Mat blob(4, sizes, CV_32F);
    float* dst = blob.ptr<float>();
    for (int oc = 0; oc < c.outChannels; ++oc) {
        for (int ic = 0; ic < inPerGroup; ++ic) {
            for (int y = 0; y < c.kernelH; ++y) {
                for (int x = 0; x < c.kernelW; ++x) {
                    const std::size_t from =
                        isDepthwise
                            ? (std::size_t(y) * c.kernelW + x) * c.outChannels + oc
                            : ((std::size_t(oc) * c.kernelH + y) * c.kernelW + x) * inPerGroup + ic;
                    *dst++ = weights[from];
                }
            }
        }
    }

    const TfliteOptions& o = op.options;
    cv::dnn::LayerParams params;
    params.set("kernel_h", c.kernelH);
    params.set("kernel_w", c.kernelW);
    params.set("stride_h", o.strideHeight);
    params.set("stride_w", o.strideWidth);
    params.set("dilation_h", o.dilationHeight);
    params.set("dilation_w", o.dilationWidth);
    graph.setWindowParams(params, c.rows, c.columns, o.dilationHeight > 1 || o.dilationWidth > 1);
    params.set("num_output", c.outChannels);
    params.set("group", groups);
    params.set("bias_term", true);
    params.blobs.push_back(blob);
    params.blobs.push_back(
        cv::Mat(1, c.outChannels, CV_32F, const_cast<float*>(bias.data())).clone());
    TfliteValue value = graph.addLayer("Convolution", params, {input});
    graph.setOutput(op.outputs[0], graph.fuseActivation(value, o.fusedActivation));
}

void addTransposedConvolution(TfliteGraph& graph, const TfliteOperator& op)
{
    const TfliteTransposedConvolution c = checkTransposedConvolution(graph, op);
    const TfliteValue input = graph.activation4d(op.inputs[0]);

    // TFLite [O, kH, kW, I] to OpenCV's deconvolution layout [I, O, kH, kW].
    const std::vector<float> weights = graph.constantFloats(op.inputs[1]);
    const int sizes[] = {c.inChannels, c.outChannels, c.kernelH, c.kernelW};
    cv::Mat blob(4, sizes, CV_32F);
    float* dst = blob.ptr<float>();
    for (int ic = 0; ic < c.inChannels; ++ic) {
        for (int oc = 0; oc < c.outChannels; ++oc) {
            for (int y = 0; y < c.kernelH; ++y) {
                for (int x = 0; x < c.kernelW; ++x) {
                    *dst++ =
                        weights[((std::size_t(oc) * c.kernelH + y) * c.kernelW + x) * c.inChannels +
                                ic];
                }
            }
        }
    }
    std::vector<float> bias = graph.constantFloats(op.inputs[2]);

    cv::dnn::LayerParams params;
    params.set("kernel_h", c.kernelH);
    params.set("kernel_w", c.kernelW);
    params.set("stride_h", c.strideH);
    params.set("stride_w", c.strideW);
    params.set("pad_h", c.padH);
    params.set("pad_w", c.padW);
    params.set("num_output", c.outChannels);
    params.set("bias_term", true);
    params.blobs.push_back(blob);
    params.blobs.push_back(cv::Mat(1, c.outChannels, CV_32F, bias.data()).clone());
    graph.setOutput(op.outputs[0], graph.addLayer("Deconvolution", params, {input}));
}

void addPooling(TfliteGraph& graph, const TfliteOperator& op, const char* kind)
{
    const TflitePooling p = checkPooling(graph, op);
    const TfliteValue input = graph.activation4d(op.inputs[0]);
    const TfliteOptions& o = op.options;
    cv::dnn::LayerParams params;
    params.set("pool", kind);
    params.set("kernel_h", o.filterHeight);
    params.set("kernel_w", o.filterWidth);
    params.set("stride_h", o.strideHeight);
    params.set("stride_w", o.strideWidth);
    graph.setWindowParams(params, p.rows, p.columns, false);
    params.set("ceil_mode", false);
    // Padded positions do not count towards an average.
    params.set("ave_pool_padded_area", false);
    TfliteValue value = graph.addLayer("Pooling", params, {input});
    graph.setOutput(op.outputs[0], graph.fuseActivation(value, o.fusedActivation));
}

void addPad(TfliteGraph& graph, const TfliteOperator& op)
{
    const std::array<int, 8> pads = checkPad(graph, op);
    const TfliteValue input = graph.activation4d(op.inputs[0]);
    // NHWC pairs to NCHW pairs.
    const int nchw[] = {0, 0, pads[6], pads[7], pads[2], pads[3], pads[4], pads[5]};
    cv::dnn::LayerParams params;
    params.set("paddings", cv::dnn::DictValue::arrayInt(nchw, 8));
    params.set("value", 0.0f);
    graph.setOutput(op.outputs[0], graph.addLayer("Padding", params, {input}));
}

void addBinary(TfliteGraph& graph, const TfliteOperator& op, bool isAdd)
{
    const TfliteBinary binary = checkBinary(graph, op);
    cv::dnn::LayerParams params;
    TfliteValue value;
    if (!binary.isPerChannel) {
        const TfliteValue va = graph.activation(binary.a), vb = graph.activation(binary.b);
        graph.require(va.isNchw == vb.isNchw, "operands in different layouts");
        params.set("operation", isAdd ? "sum" : "prod");
        value = graph.addLayer("Eltwise", params, {va, vb});
    } else {
        const TfliteValue va = graph.activation4d(binary.a);
        if (graph.isConstant(binary.b)) {
            const std::vector<float> values = graph.constantFloats(binary.b);
            params.set("bias_term", isAdd);
            params.blobs.push_back(
                cv::Mat(1, int(values.size()), CV_32F, const_cast<float*>(values.data())).clone());
            value = graph.addLayer("Scale", params, {va});
        } else {
            // OpenCV's two-input Scale layer only multiplies.
            graph.require(!isAdd, "unsupported broadcast addition");
            value = graph.addLayer("Scale", params, {va, graph.activation(binary.b)});
        }
    }
    graph.setOutput(op.outputs[0], graph.fuseActivation(value, op.options.fusedActivation));
}

void addElementwise(TfliteGraph& graph, const TfliteOperator& op, const char* type)
{
    registerTfliteActivations();
    checkUnary(graph, op);
    const TfliteValue input = graph.activation(op.inputs[0]);
    cv::dnn::LayerParams params;
    graph.setOutput(op.outputs[0], graph.addLayer(type, params, {input}));
}

void addPrelu(TfliteGraph& graph, const TfliteOperator& op)
{
    const int channels = checkPrelu(graph, op);
    const TfliteValue input = graph.activation4d(op.inputs[0]);
    std::vector<float> slopes = graph.constantFloats(op.inputs[1]);
    cv::dnn::LayerParams params;
    params.blobs.push_back(cv::Mat(1, channels, CV_32F, slopes.data()).clone());
    graph.setOutput(op.outputs[0], graph.addLayer("PReLU", params, {input}));
}

void addMean(TfliteGraph& graph, const TfliteOperator& op)
{
    const int channels = checkMean(graph, op);
    const TfliteValue input = graph.activation4d(op.inputs[0]);
    cv::dnn::LayerParams params;
    params.set("pool", "ave");
    params.set("global_pooling", true);
    TfliteValue value = graph.addLayer("Pooling", params, {input});
    if (!op.options.keepDims) {
        cv::dnn::LayerParams reshape;
        const int dims[] = {1, channels};
        reshape.set("dim", cv::dnn::DictValue::arrayInt(dims, 2));
        value = graph.addLayer("Reshape", reshape, {value}, "_squeeze");
        value.isNchw = false;
    }
    graph.setOutput(op.outputs[0], value);
}

void addResize(TfliteGraph& graph, const TfliteOperator& op)
{
    const std::array<int, 2> size = checkResize(graph, op);
    const TfliteValue input = graph.activation4d(op.inputs[0]);
    cv::dnn::LayerParams params;
    params.set("interpolation", "bilinear");
    params.set("height", size[0]);
    params.set("width", size[1]);
    params.set("align_corners", op.options.alignCorners);
    params.set("half_pixel_centers", op.options.halfPixelCenters);
    graph.setOutput(op.outputs[0], graph.addLayer("Resize", params, {input}));
}

void addReshape(TfliteGraph& graph, const TfliteOperator& op)
{
    checkReshape(graph, op);
    TfliteValue value = graph.activation(op.inputs[0]);
    const auto& inShape = graph.shapeOf(op.inputs[0]);
    const auto& outShape = graph.shapeOf(op.outputs[0]);
    if (value.isNchw && needsTflitePermute(inShape)) {
        cv::dnn::LayerParams params;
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
            const int dims[] = {1, outShape[3], outShape[1], outShape[2]};
            back.set("dim", cv::dnn::DictValue::arrayInt(dims, 4));
            value = graph.addLayer("Reshape", back, {value}, "_nchw");
        }
        value.isNchw = true;
    }
    graph.setOutput(op.outputs[0], value);
}

void addConcatenation(TfliteGraph& graph, const TfliteOperator& op)
{
    const int axis = checkConcatenation(graph, op);
    std::vector<TfliteValue> inputs;
    for (int in : op.inputs) {
        const TfliteValue value = graph.activation(in);
        graph.require(inputs.empty() || inputs.front().isNchw == value.isNchw,
                      "operands in different layouts");
        inputs.push_back(value);
    }
    int blobAxis = axis;
    if (inputs.front().isNchw) {
        static constexpr int kNhwcToNchw[] = {0, 2, 3, 1};
        blobAxis = kNhwcToNchw[axis];
    }
    cv::dnn::LayerParams params;
    params.set("axis", blobAxis);
    TfliteValue value = graph.addLayer("Concat", params, inputs);
    graph.setOutput(op.outputs[0], graph.fuseActivation(value, op.options.fusedActivation));
}

} // namespace

void addTfliteOperator(TfliteGraph& graph, const TfliteOperator& op)
{
    switch (op.builtinCode) {
    case tflite_op::kDequantize:
        return foldDequantize(graph, op);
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
        graph.fail("unsupported custom operator '" + op.customCode + "'");
    default:
        graph.fail("unsupported operator " + std::to_string(op.builtinCode));
    }
}

} // namespace orvello::vision

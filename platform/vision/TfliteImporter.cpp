#include "vision/TfliteImporter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <opencv2/core.hpp>

namespace orvello::vision {

namespace {

// Limits on operator parameters; real models stay far below them and they
// keep a hostile file from asking OpenCV for absurd work.
constexpr int kMaxKernel = 64;
constexpr int kMaxStride = 16;
constexpr int kMaxDilation = 16;
constexpr int kMaxPadding = 4096;

struct Failure {
    std::string reason;
};

// Where an activation tensor lives in the network. A four-dimensional NHWC
// tensor is kept as an NCHW blob (isNchw); any other tensor is kept with
// the model's own shape and element order.
struct Value {
    int layerId = -1;
    int outputIndex = 0;
    bool isNchw = false;
};

float halfToFloat(std::uint16_t half)
{
    const std::uint32_t sign = std::uint32_t(half & 0x8000) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1f;
    const std::uint32_t mantissa = half & 0x3ff;
    std::uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise.
            int shift = 0;
            std::uint32_t m = mantissa;
            while ((m & 0x400) == 0) {
                m <<= 1;
                ++shift;
            }
            bits = sign | (std::uint32_t(127 - 15 - shift + 1) << 23) | ((m & 0x3ff) << 13);
        }
    } else if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

class NetBuilder {
public:
    explicit NetBuilder(const TfliteModel& model)
        : model_(model), values_(model.tensors().size()), constants_(model.tensors().size())
    {
    }

    TfliteNetwork build()
    {
        if (model_.inputs().size() != 1) {
            throw Failure{"model must have exactly one input"};
        }
        if (model_.outputs().empty()) {
            throw Failure{"model has no outputs"};
        }
        const int input = model_.inputs()[0];
        const TfliteTensor& inputTensor = tensor(input);
        if (inputTensor.type != TfliteTensorType::Float32 || inputTensor.shape.size() != 4 ||
            inputTensor.shape[0] != 1 || !model_.tensorData(input).empty()) {
            throw Failure{"input must be a float32 [1, H, W, C] tensor"};
        }
        net_.setInputsNames({"input"});
        values_[std::size_t(input)] = Value{0, 0, true};

        int index = 0;
        for (const TfliteOperator& op : model_.operators()) {
            opName_ = "op" + std::to_string(index++);
            addOperator(op);
        }

        TfliteNetwork network;
        network.inputShape = inputTensor.shape;
        for (int output : model_.outputs()) {
            Value value = activation(output);
            const std::vector<int>& shape = tensor(output).shape;
            if (value.isNchw && needsPermute(shape)) {
                cv::dnn::LayerParams params;
                params.set("order", cv::dnn::DictValue::arrayInt(std::array{0, 2, 3, 1}.data(), 4));
                value = addLayer("Permute", params, {value}, "_nhwc" + std::to_string(output));
            }
            network.outputNames.push_back(layerNames_.at(value.layerId));
            if (value.outputIndex != 0) {
                throw Failure{"unsupported output"};
            }
            network.outputShapes.push_back(shape);
        }
        net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        network.net = net_;
        return network;
    }

private:
    const TfliteTensor& tensor(int index) const { return model_.tensors()[std::size_t(index)]; }
    const std::vector<int>& shapeOf(int index) const { return tensor(index).shape; }

    // An NHWC tensor with both more than one channel and more than one
    // position is laid out differently in NCHW.
    static bool needsPermute(const std::vector<int>& shape)
    {
        return shape.size() == 4 && shape[3] > 1 && shape[1] * shape[2] > 1;
    }

    static std::string shapeText(const std::vector<int>& shape)
    {
        std::string text = "[";
        for (std::size_t i = 0; i < shape.size(); ++i) {
            text += (i ? "," : "") + std::to_string(shape[i]);
        }
        return text + "]";
    }

    void require(bool condition, const char* what) const
    {
        if (!condition) {
            throw Failure{opName_ + ": " + what};
        }
    }

    void requireShape(int index, const std::vector<int>& expected) const
    {
        if (shapeOf(index) != expected) {
            throw Failure{opName_ + ": tensor '" + tensor(index).name + "' has shape " +
                          shapeText(shapeOf(index)) + ", expected " + shapeText(expected)};
        }
    }

    Value activation(int index) const
    {
        require(index >= 0, "missing operand");
        const auto& value = values_[std::size_t(index)];
        if (!value) {
            throw Failure{opName_ + ": tensor '" + tensor(index).name +
                          "' is not computed before use"};
        }
        return *value;
    }

    Value activation4d(int index) const
    {
        const Value value = activation(index);
        require(value.isNchw && shapeOf(index).size() == 4 && shapeOf(index)[0] == 1,
                "expected a [1, H, W, C] activation");
        return value;
    }

    bool isConstant(int index) const
    {
        return index >= 0 &&
               (constants_[std::size_t(index)].has_value() || !model_.tensorData(index).empty());
    }

    // A constant float tensor, flat, in the model's element order.
    std::vector<float> constantFloats(int index) const
    {
        require(index >= 0, "missing constant operand");
        if (const auto& folded = constants_[std::size_t(index)]) {
            return *folded;
        }
        const TfliteTensor& t = tensor(index);
        const auto data = model_.tensorData(index);
        require(!data.empty(), "expected a constant operand");
        const std::size_t count = std::size_t(elementCount(t.shape));
        std::vector<float> values(count);
        if (t.type == TfliteTensorType::Float32) {
            std::memcpy(values.data(), data.data(), count * sizeof(float));
        } else if (t.type == TfliteTensorType::Float16) {
            for (std::size_t i = 0; i < count; ++i) {
                std::uint16_t half;
                std::memcpy(&half, data.data() + 2 * i, 2);
                values[i] = halfToFloat(half);
            }
        } else {
            require(false, "constant operand must be float");
        }
        for (float v : values) {
            require(std::isfinite(v), "constant operand is not finite");
        }
        return values;
    }

    std::vector<int> constantInts(int index) const
    {
        require(index >= 0, "missing constant operand");
        const TfliteTensor& t = tensor(index);
        const auto data = model_.tensorData(index);
        require(t.type == TfliteTensorType::Int32 && !data.empty(),
                "expected a constant int32 operand");
        std::vector<int> values(std::size_t(elementCount(t.shape)));
        std::memcpy(values.data(), data.data(), values.size() * sizeof(int));
        return values;
    }

    Value addLayer(const std::string& type, cv::dnn::LayerParams& params,
                   const std::vector<Value>& inputs, const std::string& suffix = {})
    {
        const std::string name = opName_ + "_" + type + suffix;
        params.name = name;
        params.type = type;
        const int id = net_.addLayer(name, type, params);
        require(id >= 0, "OpenCV refused the layer");
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            net_.connect(inputs[i].layerId, inputs[i].outputIndex, id, int(i));
        }
        layerNames_[id] = name;
        return Value{id, 0, inputs.empty() ? true : inputs[0].isNchw};
    }

    void setOutput(int index, Value value)
    {
        require(index >= 0, "missing output");
        require(!values_[std::size_t(index)] && !isConstant(index), "output tensor written twice");
        require(tensor(index).type == TfliteTensorType::Float32, "outputs must be float32");
        values_[std::size_t(index)] = value;
    }

    // Adds the fused activation of an operator, if any.
    Value fuseActivation(Value value, std::int8_t activationType)
    {
        cv::dnn::LayerParams params;
        switch (activationType) {
        case 0:
            return value;
        case 1:
            return addLayer("ReLU", params, {value}, "_fused");
        case 3:
            params.set("min_value", 0.0f);
            params.set("max_value", 6.0f);
            return addLayer("ReLU6", params, {value}, "_fused");
        default:
            require(false, "unsupported fused activation");
            return value;
        }
    }

    struct Window {
        int padBefore = 0;
        int padAfter = 0;
        int output = 0;
    };

    // Output size and padding of one spatial axis, as TensorFlow Lite computes
    // them: SAME pads the total evenly with the odd pixel after.
    Window window(int input, int kernel, int stride, int dilation, TflitePadding padding) const
    {
        require(kernel >= 1 && kernel <= kMaxKernel, "kernel size out of range");
        require(stride >= 1 && stride <= kMaxStride, "stride out of range");
        require(dilation >= 1 && dilation <= kMaxDilation, "dilation out of range");
        const int effective = (kernel - 1) * dilation + 1;
        Window w;
        if (padding == TflitePadding::Same) {
            w.output = (input + stride - 1) / stride;
            const int total = std::max(0, (w.output - 1) * stride + effective - input);
            w.padBefore = total / 2;
            w.padAfter = total - w.padBefore;
        } else if (padding == TflitePadding::Valid) {
            require(input >= effective, "kernel larger than input");
            w.output = (input - effective) / stride + 1;
        } else {
            require(false, "unknown padding");
        }
        return w;
    }

    // OpenCV's convolution and pooling take no uneven padding, but their
    // SAME mode pads the way TensorFlow does for undilated windows:
    // floor(total / 2) before, the rest after.
    void setWindowParams(cv::dnn::LayerParams& params, const Window& rows, const Window& columns,
                         bool isDilated)
    {
        if (rows.padBefore == rows.padAfter && columns.padBefore == columns.padAfter) {
            params.set("pad_t", rows.padBefore);
            params.set("pad_b", rows.padAfter);
            params.set("pad_l", columns.padBefore);
            params.set("pad_r", columns.padAfter);
        } else {
            require(!isDilated, "uneven padding of a dilated convolution is not supported");
            params.set("pad_mode", "SAME");
        }
    }

    void addOperator(const TfliteOperator& op)
    {
        switch (op.builtinCode) {
        case tflite_op::kDequantize:
            return addDequantize(op);
        case tflite_op::kConv2D:
            return addConvolution(op, false);
        case tflite_op::kDepthwiseConv2D:
            return addConvolution(op, true);
        case tflite_op::kAveragePool2D:
            return addPooling(op, "ave");
        case tflite_op::kMaxPool2D:
            return addPooling(op, "max");
        case tflite_op::kPad:
            return addPad(op);
        case tflite_op::kAdd:
            return addBinary(op, true);
        case tflite_op::kMul:
            return addBinary(op, false);
        case tflite_op::kRelu:
            return addElementwise(op, "ReLU");
        case tflite_op::kLogistic:
            return addElementwise(op, "Sigmoid");
        case tflite_op::kHardSwish:
            return addElementwise(op, "HardSwish");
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
            throw Failure{opName_ + ": unsupported custom operator '" + op.customCode + "'"};
        default:
            throw Failure{opName_ + ": unsupported operator " + std::to_string(op.builtinCode)};
        }
    }

    void requireOperands(const TfliteOperator& op, std::size_t minInputs,
                         std::size_t maxInputs) const
    {
        require(op.inputs.size() >= minInputs && op.inputs.size() <= maxInputs,
                "wrong number of inputs");
        require(op.outputs.size() == 1, "wrong number of outputs");
    }

    void addDequantize(const TfliteOperator& op)
    {
        requireOperands(op, 1, 1);
        const int in = op.inputs[0], out = op.outputs[0];
        require(isConstant(in), "only constants can be dequantized");
        require(tensor(out).type == TfliteTensorType::Float32, "dequantize must yield float32");
        require(!isConstant(out) && !values_[std::size_t(out)], "output tensor written twice");
        requireShape(out, shapeOf(in));
        constants_[std::size_t(out)] = constantFloats(in);
    }

    void addConvolution(const TfliteOperator& op, bool isDepthwise)
    {
        requireOperands(op, 2, 3);
        const int in = op.inputs[0], filter = op.inputs[1], out = op.outputs[0];
        const int biasTensor = op.inputs.size() > 2 ? op.inputs[2] : -1;
        const Value input = activation4d(in);
        const auto& inShape = shapeOf(in);
        const auto& filterShape = shapeOf(filter);
        require(filterShape.size() == 4, "filter must be four-dimensional");
        const int height = inShape[1], width = inShape[2], channels = inShape[3];
        const int kernelH = filterShape[1], kernelW = filterShape[2];
        const TfliteOptions& o = op.options;
        const Window rows = window(height, kernelH, o.strideHeight, o.dilationHeight, o.padding);
        const Window columns = window(width, kernelW, o.strideWidth, o.dilationWidth, o.padding);

        int outChannels;
        int groups;
        int inPerGroup;
        if (isDepthwise) {
            require(filterShape[0] == 1, "depthwise filter must have one batch");
            outChannels = filterShape[3];
            require(outChannels % channels == 0, "depthwise channels do not divide");
            require(o.depthMultiplier == 0 || outChannels == channels * o.depthMultiplier,
                    "depth multiplier does not match the filter");
            groups = channels;
            inPerGroup = 1;
        } else {
            outChannels = filterShape[0];
            require(filterShape[3] == channels, "filter does not match input channels");
            groups = 1;
            inPerGroup = channels;
        }
        requireShape(out, {1, rows.output, columns.output, outChannels});

        const std::vector<float> weights = constantFloats(filter);
        std::vector<float> bias(std::size_t(outChannels), 0.0f);
        if (biasTensor >= 0) {
            requireShape(biasTensor, {outChannels});
            bias = constantFloats(biasTensor);
        }

        // TFLite filters are [O, kH, kW, I] (depthwise: [1, kH, kW, O]);
        // OpenCV wants [O, I / groups, kH, kW].
        const int sizes[] = {outChannels, inPerGroup, kernelH, kernelW};
        cv::Mat blob(4, sizes, CV_32F);
        float* dst = blob.ptr<float>();
        for (int oc = 0; oc < outChannels; ++oc) {
            for (int ic = 0; ic < inPerGroup; ++ic) {
                for (int y = 0; y < kernelH; ++y) {
                    for (int x = 0; x < kernelW; ++x) {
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
        setWindowParams(params, rows, columns, o.dilationHeight > 1 || o.dilationWidth > 1);
        params.set("num_output", outChannels);
        params.set("group", groups);
        params.set("bias_term", true);
        params.blobs.push_back(blob);
        params.blobs.push_back(cv::Mat(1, outChannels, CV_32F, bias.data()).clone());
        Value value = addLayer("Convolution", params, {input});
        setOutput(out, fuseActivation(value, o.fusedActivation));
    }

    void addTransposedConvolution(const TfliteOperator& op)
    {
        requireOperands(op, 3, 3);
        const int in = op.inputs[0], filter = op.inputs[1], biasTensor = op.inputs[2],
                  out = op.outputs[0];
        const Value input = activation4d(in);
        require(op.customOptions.size() >= 12, "transposed convolution options missing");
        std::int32_t raw[3];
        std::memcpy(raw, op.customOptions.data(), sizeof raw);
        const std::int32_t padding = raw[0], strideW = raw[1], strideH = raw[2];
        require(strideW >= 1 && strideW <= kMaxStride && strideH >= 1 && strideH <= kMaxStride,
                "stride out of range");
        require(padding == 1 || padding == 2, "unknown padding"); // 1 SAME, 2 VALID

        const auto& inShape = shapeOf(in);
        const auto& filterShape = shapeOf(filter);
        require(filterShape.size() == 4 && filterShape[3] == inShape[3],
                "filter does not match input");
        const int outChannels = filterShape[0], kernelH = filterShape[1], kernelW = filterShape[2];
        const int inChannels = inShape[3];
        require(kernelH <= kMaxKernel && kernelW <= kMaxKernel, "kernel size out of range");
        requireShape(biasTensor, {outChannels});

        // Output size and the padding that trims the full result to it.
        auto axis = [&](int inputSize, int kernel, int stride, int& outputSize, int& pad) {
            const int full = (inputSize - 1) * stride + kernel;
            outputSize = padding == 1 ? inputSize * stride : full;
            const int total = std::max(0, full - outputSize);
            require(total % 2 == 0, "uneven transposed convolution padding is not supported");
            pad = total / 2;
        };
        int outH, outW, padH, padW;
        axis(inShape[1], kernelH, strideH, outH, padH);
        axis(inShape[2], kernelW, strideW, outW, padW);
        requireShape(out, {1, outH, outW, outChannels});

        // TFLite [O, kH, kW, I] to OpenCV's deconvolution layout [I, O, kH, kW].
        const std::vector<float> weights = constantFloats(filter);
        const int sizes[] = {inChannels, outChannels, kernelH, kernelW};
        cv::Mat blob(4, sizes, CV_32F);
        float* dst = blob.ptr<float>();
        for (int ic = 0; ic < inChannels; ++ic) {
            for (int oc = 0; oc < outChannels; ++oc) {
                for (int y = 0; y < kernelH; ++y) {
                    for (int x = 0; x < kernelW; ++x) {
                        *dst++ =
                            weights[((std::size_t(oc) * kernelH + y) * kernelW + x) * inChannels +
                                    ic];
                    }
                }
            }
        }
        std::vector<float> bias = constantFloats(biasTensor);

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
        setOutput(out, addLayer("Deconvolution", params, {input}));
    }

    void addPooling(const TfliteOperator& op, const char* kind)
    {
        requireOperands(op, 1, 1);
        const int in = op.inputs[0], out = op.outputs[0];
        const Value input = activation4d(in);
        const auto& inShape = shapeOf(in);
        const TfliteOptions& o = op.options;
        const Window rows = window(inShape[1], o.filterHeight, o.strideHeight, 1, o.padding);
        const Window columns = window(inShape[2], o.filterWidth, o.strideWidth, 1, o.padding);
        requireShape(out, {1, rows.output, columns.output, inShape[3]});

        cv::dnn::LayerParams params;
        params.set("pool", kind);
        params.set("kernel_h", o.filterHeight);
        params.set("kernel_w", o.filterWidth);
        params.set("stride_h", o.strideHeight);
        params.set("stride_w", o.strideWidth);
        setWindowParams(params, rows, columns, false);
        params.set("ceil_mode", false);
        // Padded positions do not count towards an average.
        params.set("ave_pool_padded_area", false);
        Value value = addLayer("Pooling", params, {input});
        setOutput(out, fuseActivation(value, o.fusedActivation));
    }

    void addPad(const TfliteOperator& op)
    {
        requireOperands(op, 2, 2);
        const int in = op.inputs[0], out = op.outputs[0];
        const Value input = activation4d(in);
        requireShape(op.inputs[1], {4, 2});
        const std::vector<int> pads = constantInts(op.inputs[1]);
        for (int pad : pads) {
            require(pad >= 0 && pad <= kMaxPadding, "padding out of range");
        }
        require(pads[0] == 0 && pads[1] == 0, "batch padding is not supported");
        const auto& inShape = shapeOf(in);
        requireShape(out, {1, inShape[1] + pads[2] + pads[3], inShape[2] + pads[4] + pads[5],
                           inShape[3] + pads[6] + pads[7]});
        // NHWC pairs to NCHW pairs.
        const int nchw[] = {0, 0, pads[6], pads[7], pads[2], pads[3], pads[4], pads[5]};
        cv::dnn::LayerParams params;
        params.set("paddings", cv::dnn::DictValue::arrayInt(nchw, 8));
        params.set("value", 0.0f);
        setOutput(out, addLayer("Padding", params, {input}));
    }

    // ADD and MUL of two tensors of one shape, or of a [1, H, W, C] tensor and
    // a per-channel one ([C] or [1, 1, 1, C]), which may be a constant.
    void addBinary(const TfliteOperator& op, bool isAdd)
    {
        requireOperands(op, 2, 2);
        int a = op.inputs[0], b = op.inputs[1];
        const int out = op.outputs[0];
        require(a >= 0 && b >= 0, "missing operand");
        auto isPerChannel = [&](int index, int channels) {
            const auto& shape = shapeOf(index);
            return (shape == std::vector<int>{channels}) ||
                   (shape == std::vector<int>{1, 1, 1, channels});
        };
        // The operand with the output's shape comes first.
        if (shapeOf(a) != shapeOf(b) && shapeOf(b) == shapeOf(out)) {
            std::swap(a, b);
        }
        cv::dnn::LayerParams params;
        Value value;
        if (shapeOf(a) == shapeOf(b) && !isConstant(a) && !isConstant(b)) {
            const Value va = activation(a), vb = activation(b);
            require(va.isNchw == vb.isNchw, "operands in different layouts");
            params.set("operation", isAdd ? "sum" : "prod");
            value = addLayer("Eltwise", params, {va, vb});
        } else {
            const Value va = activation4d(a);
            const int channels = shapeOf(a)[3];
            require(isPerChannel(b, channels), "unsupported broadcast");
            if (isConstant(b)) {
                const std::vector<float> values = constantFloats(b);
                params.set("bias_term", isAdd);
                params.blobs.push_back(
                    cv::Mat(1, channels, CV_32F, const_cast<float*>(values.data())).clone());
                value = addLayer("Scale", params, {va});
            } else {
                require(!isAdd, "unsupported broadcast addition");
                value = addLayer("Scale", params, {va, activation(b)});
            }
        }
        requireShape(out, shapeOf(a));
        setOutput(out, fuseActivation(value, op.options.fusedActivation));
    }

    void addElementwise(const TfliteOperator& op, const char* type)
    {
        requireOperands(op, 1, 1);
        const int in = op.inputs[0], out = op.outputs[0];
        const Value input = activation(in);
        requireShape(out, shapeOf(in));
        cv::dnn::LayerParams params;
        setOutput(out, addLayer(type, params, {input}));
    }

    void addPrelu(const TfliteOperator& op)
    {
        requireOperands(op, 2, 2);
        const int in = op.inputs[0], out = op.outputs[0];
        const Value input = activation4d(in);
        const int channels = shapeOf(in)[3];
        const auto& alphaShape = shapeOf(op.inputs[1]);
        require(elementCount(alphaShape) == channels && alphaShape.back() == channels,
                "only per-channel slopes are supported");
        requireShape(out, shapeOf(in));
        std::vector<float> slopes = constantFloats(op.inputs[1]);
        cv::dnn::LayerParams params;
        params.blobs.push_back(cv::Mat(1, channels, CV_32F, slopes.data()).clone());
        setOutput(out, addLayer("PReLU", params, {input}));
    }

    void addMean(const TfliteOperator& op)
    {
        requireOperands(op, 2, 2);
        const int in = op.inputs[0], out = op.outputs[0];
        const Value input = activation4d(in);
        std::vector<int> axes = constantInts(op.inputs[1]);
        for (int& axis : axes) {
            axis = axis < 0 ? axis + 4 : axis;
        }
        std::sort(axes.begin(), axes.end());
        require(axes == std::vector<int>({1, 2}),
                "only the mean over height and width is supported");
        const int channels = shapeOf(in)[3];
        cv::dnn::LayerParams params;
        params.set("pool", "ave");
        params.set("global_pooling", true);
        Value value = addLayer("Pooling", params, {input});
        if (op.options.keepDims) {
            requireShape(out, {1, 1, 1, channels});
        } else {
            requireShape(out, {1, channels});
            cv::dnn::LayerParams reshape;
            const int dims[] = {1, channels};
            reshape.set("dim", cv::dnn::DictValue::arrayInt(dims, 2));
            value = addLayer("Reshape", reshape, {value}, "_squeeze");
            value.isNchw = false;
        }
        setOutput(out, value);
    }

    void addResize(const TfliteOperator& op)
    {
        requireOperands(op, 2, 2);
        const int in = op.inputs[0], out = op.outputs[0];
        const Value input = activation4d(in);
        requireShape(op.inputs[1], {2});
        const std::vector<int> size = constantInts(op.inputs[1]);
        require(size[0] >= 1 && size[0] <= 16384 && size[1] >= 1 && size[1] <= 16384,
                "size out of range");
        require(!(op.options.alignCorners && op.options.halfPixelCenters),
                "align corners and half-pixel centres together");
        const auto& inShape = shapeOf(in);
        requireShape(out, {1, size[0], size[1], inShape[3]});
        cv::dnn::LayerParams params;
        params.set("interpolation", "bilinear");
        params.set("height", size[0]);
        params.set("width", size[1]);
        params.set("align_corners", op.options.alignCorners);
        params.set("half_pixel_centers", op.options.halfPixelCenters);
        setOutput(out, addLayer("Resize", params, {input}));
    }

    void addReshape(const TfliteOperator& op)
    {
        requireOperands(op, 1, 2);
        const int in = op.inputs[0], out = op.outputs[0];
        Value value = activation(in);
        const auto& inShape = shapeOf(in);
        const auto& outShape = shapeOf(out);
        require(elementCount(inShape) == elementCount(outShape),
                "reshape changes the element count");
        if (op.inputs.size() > 1 && op.inputs[1] >= 0 && isConstant(op.inputs[1])) {
            std::vector<int> target = constantInts(op.inputs[1]);
            require(target.size() == outShape.size(), "reshape target does not match the output");
        }
        if (value.isNchw && needsPermute(inShape)) {
            cv::dnn::LayerParams params;
            params.set("order", cv::dnn::DictValue::arrayInt(std::array{0, 2, 3, 1}.data(), 4));
            value = addLayer("Permute", params, {value}, "_nhwc");
        }
        cv::dnn::LayerParams params;
        params.set("dim", cv::dnn::DictValue::arrayInt(outShape.data(), int(outShape.size())));
        value = addLayer("Reshape", params, {value});
        value.isNchw = false;
        if (outShape.size() == 4 && outShape[0] == 1) {
            // Back to NCHW so spatial operators can follow.
            cv::dnn::LayerParams back;
            if (needsPermute(outShape)) {
                back.set("order", cv::dnn::DictValue::arrayInt(std::array{0, 3, 1, 2}.data(), 4));
                value = addLayer("Permute", back, {value}, "_nchw");
            } else {
                const int dims[] = {1, outShape[3], outShape[1], outShape[2]};
                back.set("dim", cv::dnn::DictValue::arrayInt(dims, 4));
                value = addLayer("Reshape", back, {value}, "_nchw");
            }
            value.isNchw = true;
        }
        setOutput(out, value);
    }

    void addConcatenation(const TfliteOperator& op)
    {
        require(op.inputs.size() >= 1 && op.inputs.size() <= 64 && op.outputs.size() == 1,
                "wrong number of operands");
        const int out = op.outputs[0];
        const auto& outShape = shapeOf(out);
        const int rank = int(outShape.size());
        int axis = op.options.axis < 0 ? op.options.axis + rank : op.options.axis;
        require(axis >= 0 && axis < rank, "axis out of range");
        std::vector<Value> inputs;
        int total = 0;
        for (int in : op.inputs) {
            const Value value = activation(in);
            const auto& shape = shapeOf(in);
            require(int(shape.size()) == rank, "operands of different rank");
            for (int d = 0; d < rank; ++d) {
                require(d == axis || shape[std::size_t(d)] == outShape[std::size_t(d)],
                        "operand shapes differ");
            }
            total += shape[std::size_t(axis)];
            require(inputs.empty() || inputs.front().isNchw == value.isNchw,
                    "operands in different layouts");
            inputs.push_back(value);
        }
        require(total == outShape[std::size_t(axis)],
                "concatenated size does not match the output");
        int blobAxis = axis;
        if (inputs.front().isNchw) {
            static constexpr int kNhwcToNchw[] = {0, 2, 3, 1};
            blobAxis = kNhwcToNchw[axis];
        }
        cv::dnn::LayerParams params;
        params.set("axis", blobAxis);
        Value value = addLayer("Concat", params, inputs);
        setOutput(out, fuseActivation(value, op.options.fusedActivation));
    }

    const TfliteModel& model_;
    cv::dnn::Net net_;
    std::vector<std::optional<Value>> values_;
    std::vector<std::optional<std::vector<float>>> constants_;
    std::map<int, std::string> layerNames_;
    std::string opName_;
};

// Runs the network once on zeros and checks that every output has the
// declared number of elements.
bool dryRun(TfliteNetwork& network, std::string& error)
{
    const auto& s = network.inputShape;
    const int sizes[] = {1, s[3], s[1], s[2]};
    cv::Mat input(4, sizes, CV_32F, cv::Scalar(0));
    network.net.setInput(input);
    std::vector<cv::Mat> outputs;
    network.net.forward(outputs, network.outputNames);
    if (outputs.size() != network.outputShapes.size()) {
        error = "network yields the wrong number of outputs";
        return false;
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (std::int64_t(outputs[i].total()) != elementCount(network.outputShapes[i]) ||
            outputs[i].type() != CV_32F) {
            error = "network output " + std::to_string(i) + " has the wrong size";
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<TfliteNetwork> TfliteImporter::import(const TfliteModel& model, std::string& error)
{
    try {
        NetBuilder builder(model);
        TfliteNetwork network = builder.build();
        if (!dryRun(network, error)) {
            return std::nullopt;
        }
        return network;
    } catch (const Failure& failure) {
        error = failure.reason;
    } catch (const cv::Exception& exception) {
        error = std::string("OpenCV rejected the network: ") + exception.what();
    } catch (const std::exception& exception) {
        error = std::string("import failed: ") + exception.what();
    }
    return std::nullopt;
}

} // namespace orvello::vision

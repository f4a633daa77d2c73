/*
 * Keeps the books while TensorFlow Lite operators are turned into layers of an OpenCV DNN network.
 * Two tables indexed by tensor number record which layer output computes a tensor and which
 * tensors were folded to constants. An operator's inputs are looked up there, layers are added and
 * connected, and the result is recorded for later operators. Operators must therefore be imported
 * in an order where inputs come before their uses. Anything unsupported or inconsistent ends in a
 * thrown TfliteImportFailure.
 */
#include "vision/TfliteGraph.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvello::vision {

// Widens IEEE half precision to single precision by moving the bit fields and changing the
// exponent bias from 15 to 127. For example, 0x3c00 has exponent 15, which becomes 127, giving
// 1.0. Signed zeros, infinities and NaNs are kept as such.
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
            // Shifts until the leading one reaches bit 10, the implicit bit of a normal number,
            // and lowers the exponent by as much. For 0x0001 the shift is 10 and the exponent 127
            // - 15 - 10 + 1 = 103, which is 2^-24. The zero mantissa is handled above because this
            // loop would not end on it.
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

// Takes a shape in [N, H, W, C] order and tells whether NHWC and NCHW store its elements in
// different orders. With one channel or a single pixel they coincide: [1, 1, 1, 8] needs no
// permute, [1, 2, 2, 3] does.
bool needsTflitePermute(const std::vector<int>& shape)
{
    return shape.size() == 4 && shape[3] > 1 && shape[1] * shape[2] > 1;
}

std::string tfliteShapeText(const std::vector<int>& shape)
{
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i ? "," : "") + std::to_string(shape[i]);
    }
    return text + "]";
}

// Both tables get one empty entry per tensor, so a tensor index can be used on them directly.
TfliteGraph::TfliteGraph(const TfliteModel& model)
    : model_(model), values_(model.tensors().size()), constants_(model.tensors().size())
{
}

// Does not return. The message starts with opName_, so that must name the current operator before
// any check runs.
void TfliteGraph::fail(const std::string& what) const
{
    throw TfliteImportFailure{opName_ + ": " + what};
}

void TfliteGraph::require(bool condition, const char* what) const
{
    if (!condition) {
        fail(what);
    }
}

void TfliteGraph::requireShape(int index, const std::vector<int>& expected) const
{
    if (shapeOf(index) != expected) {
        fail("tensor '" + tensor(index).name + "' has shape " + tfliteShapeText(shapeOf(index)) +
             ", expected " + tfliteShapeText(expected));
    }
}

// Counts the listed inputs only. An omitted optional operand, listed with a negative index, still
// counts and is refused once activation or constantFloats reads it.
void TfliteGraph::requireOperands(const TfliteOperator& op, std::size_t minInputs,
                                  std::size_t maxInputs) const
{
    require(op.inputs.size() >= minInputs && op.inputs.size() <= maxInputs,
            "wrong number of inputs");
    require(op.outputs.size() == 1, "wrong number of outputs");
}

TfliteValue TfliteGraph::activation(int index) const
{
    require(index >= 0, "missing operand");
    const auto& value = values_[std::size_t(index)];
    if (!value) {
        fail("tensor '" + tensor(index).name + "' is not computed before use");
    }
    return *value;
}

// The shape is checked in the model's own order, [1, H, W, C], while isNchw says that the layer
// output behind it is laid out as NCHW.
TfliteValue TfliteGraph::activation4d(int index) const
{
    const TfliteValue value = activation(index);
    require(value.isNchw && shapeOf(index).size() == 4 && shapeOf(index)[0] == 1,
            "expected a [1, H, W, C] activation");
    return value;
}

bool TfliteGraph::isConstant(int index) const
{
    return index >= 0 &&
           (constants_[std::size_t(index)].has_value() || !model_.tensorData(index).empty());
}

// Values folded during import take precedence and are returned as they were set. Otherwise the
// model's data is read, with half floats widened, and infinities and NaNs are rejected.
std::vector<float> TfliteGraph::constantFloats(int index) const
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
        fail("constant operand must be float");
    }
    for (float v : values) {
        require(std::isfinite(v), "constant operand is not finite");
    }
    return values;
}

// Reads the model's data only; folded constants are floats and are not consulted.
std::vector<int> TfliteGraph::constantInts(int index) const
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

// From here on isConstant holds for this tensor, so setOutput refuses to record a layer for it.
void TfliteGraph::setFoldedConstant(int index, std::vector<float> values)
{
    constants_[std::size_t(index)] = std::move(values);
}

TfliteValue TfliteGraph::addLayer(const std::string& type, cv::dnn::LayerParams& params,
                                  const std::vector<TfliteValue>& inputs, const std::string& suffix)
{
    // OpenCV identifies layers by name, so two layers of one type within an operator need
    // different suffixes. An operator "conv1" with a fused ReLU yields "conv1_ReLU_fused".
    const std::string name = opName_ + "_" + type + suffix;
    params.name = name;
    params.type = type;
    const int id = net_.addLayer(name, type, params);
    require(id >= 0, "OpenCV refused the layer");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        net_.connect(inputs[i].layerId, inputs[i].outputIndex, id, int(i));
    }
    layerNames_[id] = name;
    // The result is the layer's output 0 and inherits the layout flag of the first input. A caller
    // whose layer changes the layout has to correct the flag itself.
    return TfliteValue{id, 0, inputs.empty() ? true : inputs[0].isNchw};
}

void TfliteGraph::setInput(int index)
{
    net_.setInputsNames({"input"});
    // Layer 0 is the input layer that an OpenCV network has from the start, so none is added here.
    // Its data counts as NCHW.
    values_[std::size_t(index)] = TfliteValue{0, 0, true};
}

void TfliteGraph::setOutput(int index, TfliteValue value)
{
    require(index >= 0, "missing output");
    // A tensor has a single source: either one layer output or a constant.
    require(!values_[std::size_t(index)] && !isConstant(index), "output tensor written twice");
    require(tensor(index).type == TfliteTensorType::Float32, "outputs must be float32");
    values_[std::size_t(index)] = value;
}

// Returns the value that the operator should record as its output: the given one for code 0, or
// that of an added clamping layer.
TfliteValue TfliteGraph::fuseActivation(TfliteValue value, std::int8_t activationType)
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
        fail("unsupported fused activation");
    }
}

// Computes output size and padding along one axis, so it is called for rows and columns
// separately.
TfliteWindow TfliteGraph::window(int input, int kernel, int stride, int dilation,
                                 TflitePadding padding) const
{
    require(kernel >= 1 && kernel <= kMaxTfliteKernel, "kernel size out of range");
    require(stride >= 1 && stride <= kMaxTfliteStride, "stride out of range");
    require(dilation >= 1 && dilation <= kMaxTfliteDilation, "dilation out of range");
    // Dilation spreads the kernel: size 3 with dilation 2 covers 5 elements.
    const int effective = (kernel - 1) * dilation + 1;
    TfliteWindow w;
    if (padding == TflitePadding::Same) {
        w.output = (input + stride - 1) / stride;
        // Input 8, kernel 3 and stride 2 give output 4 and total 3 * 2 + 3 - 8 = 1, split into 0
        // before and 1 after. The total would be negative where the stride exceeds the kernel and
        // skips the last elements, hence the lower bound of 0.
        const int total = std::max(0, (w.output - 1) * stride + effective - input);
        w.padBefore = total / 2;
        w.padAfter = total - w.padBefore;
    } else if (padding == TflitePadding::Valid) {
        require(input >= effective, "kernel larger than input");
        // Only whole windows count: input 8, kernel 3 and stride 2 give 5 / 2 + 1 = 3.
        w.output = (input - effective) / stride + 1;
    } else {
        fail("unknown padding");
    }
    return w;
}

// OpenCV's convolution and pooling take no uneven padding, but their SAME
// mode pads the way TensorFlow does for undilated windows: floor(total / 2)
// before, the rest after.
void TfliteGraph::setWindowParams(cv::dnn::LayerParams& params, const TfliteWindow& rows,
                                  const TfliteWindow& columns, bool isDilated) const
{
    // Explicit padding is possible only if both axes are even. One uneven axis switches both to
    // the SAME mode, where OpenCV derives the amounts itself.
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

} // namespace orvello::vision

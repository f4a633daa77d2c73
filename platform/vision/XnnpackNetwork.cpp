#include "vision/XnnpackNetwork.h"

#include "vision/TfliteGraph.h"
#include "vision/TfliteOperands.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <xnnpack.h>

namespace orvello::vision {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
static_assert(TfliteModel::kMaxRank <= XNN_MAX_TENSOR_DIMS, "every tensor the reader accepts fits");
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
// checks are TfliteOperands', shared with the OpenCV translation; TfliteGraph
// decodes the constants (float16 and folded ones too), and its layer helpers
// are not used.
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
    void defineInput(int input);
    std::vector<bool> liveOperators() const;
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
    const int input = checkModelInterface(model_);
    layOutOutputs();
    xnn_subgraph_t subgraph = nullptr;
    check(xnn_create_subgraph(externalCount_, 0, &subgraph), "subgraph");
    subgraph_.reset(subgraph);
    defineInput(input);
    const std::vector<bool> live = liveOperators();
    for (std::size_t index = 0; index < live.size(); ++index) {
        if (live[index]) {
            graph_.beginOperator("op" + std::to_string(index));
            addOperator(model_.operators()[index]);
        }
    }
    graph_.beginOperator("outputs");
    for (const auto& [tensor, external] : externalOutputs_) {
        graph_.require(values_[std::size_t(tensor)] != XNN_INVALID_VALUE_ID,
                       "a model output is never computed");
    }
    createRuntime();
}

// The operators whose results reach a model output. XNNPACK gives a value
// that nothing reads no memory, and its producer would write through a null
// pointer, so the others are left out: they would compute nothing anyone
// reads.
std::vector<bool> XnnpackSubgraph::liveOperators() const
{
    std::vector<bool> isNeeded(model_.tensors().size(), false);
    for (int output : model_.outputs()) {
        isNeeded[std::size_t(output)] = true;
    }
    const auto& operators = model_.operators();
    std::vector<bool> live(operators.size(), false);
    for (std::size_t index = operators.size(); index-- > 0;) {
        const TfliteOperator& op = operators[index];
        live[index] = std::any_of(op.outputs.begin(), op.outputs.end(), [&](int tensor) {
            return tensor >= 0 && isNeeded[std::size_t(tensor)];
        });
        if (live[index]) {
            for (int tensor : op.inputs) {
                if (tensor >= 0) {
                    isNeeded[std::size_t(tensor)] = true;
                }
            }
        }
    }
    return live;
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

void XnnpackSubgraph::defineInput(int input)
{
    const TfliteTensor& tensor = graph_.tensor(input);
    network_.inputCount_ = std::size_t(elementCount(tensor.shape));
    network_.inputBuffer_.assign(network_.inputCount_ + kReadSlack, 0.0f);
    values_[std::size_t(input)] =
        defineValue(dimsOf(tensor.shape), nullptr, 0, XNN_VALUE_FLAG_EXTERNAL_INPUT);
}

void XnnpackSubgraph::addOperator(const TfliteOperator& op)
{
    switch (op.builtinCode) {
    case tflite_op::kDequantize:
        return foldDequantize(graph_, op);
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

// TensorFlow Lite's filters are XNNPACK's: [O, kH, kW, I], depthwise
// [1, kH, kW, C × multiplier].
void XnnpackSubgraph::addConvolution(const TfliteOperator& op, bool isDepthwise)
{
    const TfliteConvolution c = checkConvolution(graph_, op, isDepthwise);
    const std::uint32_t input = activation(op.inputs[0]);
    const std::uint32_t weights = defineConstant(op.inputs[1]);
    const std::uint32_t bias =
        c.biasTensor >= 0 ? defineConstant(c.biasTensor)
                          : defineConstant(std::vector<float>(std::size_t(c.outChannels), 0.0f),
                                           {std::size_t(c.outChannels)});
    const TfliteOptions& o = op.options;
    const Range range = fusedRange(o.fusedActivation);
    const std::uint32_t output = defineOutput(op.outputs[0]);
    if (isDepthwise) {
        check(xnn_define_depthwise_convolution_2d(
                  subgraph_.get(), c.rows.padBefore, c.columns.padAfter, c.rows.padAfter,
                  c.columns.padBefore, c.kernelH, c.kernelW, o.strideHeight, o.strideWidth,
                  o.dilationHeight, o.dilationWidth, c.outChannels / c.channels, c.channels,
                  range.min, range.max, input, weights, bias, output, 0),
              "depthwise convolution");
    } else {
        check(xnn_define_convolution_2d(subgraph_.get(), c.rows.padBefore, c.columns.padAfter,
                                        c.rows.padAfter, c.columns.padBefore, c.kernelH, c.kernelW,
                                        o.strideHeight, o.strideWidth, o.dilationHeight,
                                        o.dilationWidth, 1, c.channels, c.outChannels, range.min,
                                        range.max, input, weights, bias, output, 0),
              "convolution");
    }
}

// TensorFlow Lite's [O, kH, kW, I] is XNNPACK's deconvolution layout.
void XnnpackSubgraph::addTransposedConvolution(const TfliteOperator& op)
{
    const TfliteTransposedConvolution c = checkTransposedConvolution(graph_, op);
    const std::uint32_t input = activation(op.inputs[0]);
    const std::uint32_t weights = defineConstant(op.inputs[1]);
    const std::uint32_t bias = defineConstant(op.inputs[2]);
    const std::uint32_t output = defineOutput(op.outputs[0]);
    check(xnn_define_deconvolution_2d(subgraph_.get(), c.padH, c.padW, c.padH, c.padW, 0, 0,
                                      c.kernelH, c.kernelW, c.strideH, c.strideW, 1, 1, 1,
                                      c.inChannels, c.outChannels, -kInfinity, kInfinity, input,
                                      weights, bias, output, 0),
          "transposed convolution");
}

void XnnpackSubgraph::addPooling(const TfliteOperator& op, bool isMax)
{
    const TflitePooling p = checkPooling(graph_, op);
    const std::uint32_t input = activation(op.inputs[0]);
    const TfliteOptions& o = op.options;
    const Range range = fusedRange(o.fusedActivation);
    const std::uint32_t output = defineOutput(op.outputs[0]);
    if (isMax) {
        check(xnn_define_max_pooling_2d(subgraph_.get(), p.rows.padBefore, p.columns.padAfter,
                                        p.rows.padAfter, p.columns.padBefore, o.filterHeight,
                                        o.filterWidth, o.strideHeight, o.strideWidth, 1, 1,
                                        range.min, range.max, input, output, 0),
              "max pooling");
        return;
    }
    // Padded positions do not count towards an average: XNNPACK pads as
    // TensorFlow's SAME does when told so, and computes the padding.
    const bool isPadded =
        p.rows.padBefore + p.rows.padAfter + p.columns.padBefore + p.columns.padAfter > 0;
    check(xnn_define_average_pooling_2d(subgraph_.get(), 0, 0, 0, 0, o.filterHeight, o.filterWidth,
                                        o.strideHeight, o.strideWidth, range.min, range.max, input,
                                        output, isPadded ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0),
          "average pooling");
}

void XnnpackSubgraph::addPad(const TfliteOperator& op)
{
    const std::array<int, 8> pads = checkPad(graph_, op);
    const std::uint32_t input = activation(op.inputs[0]);
    std::size_t before[4], after[4];
    for (std::size_t d = 0; d < 4; ++d) {
        before[d] = std::size_t(pads[2 * d]);
        after[d] = std::size_t(pads[2 * d + 1]);
    }
    check(xnn_define_static_constant_pad(subgraph_.get(), before, after, 0.0f, input,
                                         defineOutput(op.outputs[0]), 0),
          "pad");
}

void XnnpackSubgraph::addBinary(const TfliteOperator& op, bool isAdd)
{
    const TfliteBinary binary = checkBinary(graph_, op);
    const std::uint32_t first = activation(binary.a);
    std::uint32_t second;
    if (binary.isPerChannel && graph_.isConstant(binary.b)) {
        const auto channels = std::size_t(graph_.shapeOf(binary.a)[3]);
        second = defineConstant(binary.b, {1, 1, 1, channels});
    } else {
        second = activation(binary.b);
    }
    const Range range = fusedRange(op.options.fusedActivation);
    const std::uint32_t output = defineOutput(op.outputs[0]);
    check(isAdd ? xnn_define_add2(subgraph_.get(), range.min, range.max, first, second, output, 0)
                : xnn_define_multiply2(subgraph_.get(), range.min, range.max, first, second, output,
                                       0),
          isAdd ? "add" : "multiply");
}

void XnnpackSubgraph::addUnary(const TfliteOperator& op)
{
    checkUnary(graph_, op);
    const std::uint32_t input = activation(op.inputs[0]);
    const std::uint32_t output = defineOutput(op.outputs[0]);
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
    const int channels = checkPrelu(graph_, op);
    const std::uint32_t input = activation(op.inputs[0]);
    const std::uint32_t slopes = defineConstant(op.inputs[1], {std::size_t(channels)});
    check(xnn_define_prelu(subgraph_.get(), input, slopes, defineOutput(op.outputs[0]), 0),
          "PReLU");
}

void XnnpackSubgraph::addMean(const TfliteOperator& op)
{
    checkMean(graph_, op);
    graph_.require(op.options.keepDims, "only the mean that keeps its dimensions is supported");
    const std::uint32_t input = activation(op.inputs[0]);
    check(xnn_define_global_average_pooling_2d(subgraph_.get(), -kInfinity, kInfinity, input,
                                               defineOutput(op.outputs[0]), 0),
          "mean");
}

// XNNPACK samples at half-pixel centres unless told otherwise.
void XnnpackSubgraph::addResize(const TfliteOperator& op)
{
    const std::array<int, 2> size = checkResize(graph_, op);
    const std::uint32_t input = activation(op.inputs[0]);
    const TfliteOptions& o = op.options;
    const std::uint32_t flags = o.alignCorners        ? XNN_FLAG_ALIGN_CORNERS
                                : !o.halfPixelCenters ? XNN_FLAG_TENSORFLOW_LEGACY_MODE
                                                      : 0;
    check(xnn_define_static_resize_bilinear_2d(subgraph_.get(), std::size_t(size[0]),
                                               std::size_t(size[1]), input,
                                               defineOutput(op.outputs[0]), flags),
          "resize");
}

void XnnpackSubgraph::addReshape(const TfliteOperator& op)
{
    checkReshape(graph_, op);
    const std::uint32_t input = activation(op.inputs[0]);
    const std::vector<std::size_t> dims = dimsOf(graph_.shapeOf(op.outputs[0]));
    check(xnn_define_static_reshape(subgraph_.get(), dims.size(), dims.data(), input,
                                    defineOutput(op.outputs[0]), 0),
          "reshape");
}

// The parts were written in place (see layOutOutputs()): nothing to add.
void XnnpackSubgraph::addConcatenation(const TfliteOperator& op)
{
    checkConcatenation(graph_, op);
    graph_.require(std::find(joinedOutputs_.begin(), joinedOutputs_.end(), op.outputs[0]) !=
                       joinedOutputs_.end(),
                   "only a model output joined along its outermost axis can be concatenated");
    for (int part : op.inputs) {
        activation(part);
    }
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

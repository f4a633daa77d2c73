#include "vision/TfliteImporter.h"

#include "ReferenceOps.h"
#include "TestModelBuilder.h"
#include "vision/TfliteModel.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace orvello::vision {
namespace {

using testing::FlatBufferWriter;
using testing::Tensor;
using testing::TestModelBuilder;
namespace ref = testing;
namespace opt = testing::options;
namespace opt_type = testing::options_type;

float halfToFloat(std::uint16_t half)
{
    const int exponent = (half >> 10) & 0x1f;
    const int mantissa = half & 0x3ff;
    const float magnitude = exponent == 0 ? std::ldexp(float(mantissa), -24)
                                          : std::ldexp(float(mantissa + 1024), exponent - 25);
    return (half & 0x8000) ? -magnitude : magnitude;
}

// The values a float16 constant really holds.
Tensor roundedToHalf(Tensor t)
{
    for (float& v : t.data) {
        v = halfToFloat(testing::floatToHalf(v));
    }
    return t;
}

// A weight tensor in the model: float16 behind a DEQUANTIZE (as the real
// models store them) or plain float32.
int addWeights(TestModelBuilder& b, const Tensor& t, bool isHalf)
{
    if (!isHalf) {
        return b.constantFloats(t.shape, t.data);
    }
    const int half = b.constantHalves(t.shape, t.data);
    const int floats = b.activation(t.shape);
    b.addOperator(tflite_op::kDequantize, {half}, {floats});
    return floats;
}

struct Imported {
    std::optional<TfliteNetwork> network;
    std::string error;
};

Imported import(const std::vector<std::uint8_t>& bytes)
{
    Imported result;
    auto model = TfliteModel::parse(bytes, result.error);
    if (model) {
        result.network = TfliteImporter::import(*model, result.error);
    }
    return result;
}

// Runs a network on an NHWC input; outputs come back flat in NHWC order.
std::vector<std::vector<float>> run(TfliteNetwork& network, const Tensor& input)
{
    const int h = input.height(), w = input.width(), c = input.channels();
    const int sizes[] = {1, c, h, w};
    cv::Mat blob(4, sizes, CV_32F);
    float* planes = blob.ptr<float>();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < c; ++k) {
                planes[(std::size_t(k) * h + y) * w + x] = input.at(y, x, k);
            }
        }
    }
    network.net.setInput(blob);
    std::vector<cv::Mat> outputs;
    network.net.forward(outputs, network.outputNames);
    std::vector<std::vector<float>> flat;
    for (const cv::Mat& output : outputs) {
        const float* data = output.ptr<float>();
        flat.emplace_back(data, data + output.total());
    }
    return flat;
}

void expectClose(const std::vector<float>& actual, const Tensor& expected, const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.data.size()) << what;
    double worst = 0;
    std::size_t worstAt = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double error =
            std::fabs(double(actual[i]) - expected.data[i]) / (1.0 + std::fabs(expected.data[i]));
        if (!(error <= worst)) {
            worst = error;
            worstAt = i;
        }
    }
    EXPECT_LT(worst, 1e-4) << what << ": element " << worstAt << " is " << actual[worstAt]
                           << ", expected " << expected.data[worstAt];
}

// One operator (or a short chain) after the input, checked against the
// reference implementation on random data.
struct OperatorCase {
    const char* name;
    std::vector<int> inputShape;
    std::function<int(TestModelBuilder&, int input)> build;
    std::function<Tensor(const Tensor&)> reference;
};

std::vector<OperatorCase> operatorCases()
{
    std::vector<OperatorCase> cases;

    // Convolutions, with the uneven SAME padding of stride 2.
    struct ConvCase {
        const char* name;
        std::vector<int> input;
        int outChannels, kernel, stride, dilation;
        bool isSame, isHalf;
        std::int8_t activation;
    };
    for (const ConvCase& c : {
             ConvCase{"conv 3x3 stride 2 SAME, odd width (pad 0/1)",
                      {1, 9, 10, 3},
                      4,
                      3,
                      2,
                      1,
                      true,
                      true,
                      0},
             ConvCase{"conv 5x5 stride 2 SAME (pad 1/2)", {1, 8, 8, 3}, 6, 5, 2, 1, true, true, 0},
             ConvCase{"conv 1x1 with fused ReLU", {1, 5, 7, 6}, 5, 1, 1, 1, true, false, 1},
             ConvCase{"conv 3x3 stride 3 VALID to 1x1", {1, 3, 3, 8}, 7, 3, 3, 1, false, true, 0},
             ConvCase{"conv 3x3 dilation 2 SAME", {1, 9, 9, 2}, 3, 3, 1, 2, true, false, 0},
             ConvCase{"conv 3x3 stride 1 VALID", {1, 6, 5, 3}, 2, 3, 1, 1, false, false, 0},
         }) {
        const Tensor filter =
            roundedToHalf(ref::randomTensor({c.outChannels, c.kernel, c.kernel, c.input[3]}, 11));
        const std::vector<float> bias = roundedToHalf(ref::randomTensor({c.outChannels}, 12)).data;
        cases.push_back(
            {c.name, c.input,
             [=](TestModelBuilder& b, int input) {
                 const int w = addWeights(b, filter, c.isHalf);
                 const int biasTensor = c.isHalf
                                            ? addWeights(b, Tensor{{c.outChannels}, bias}, true)
                                            : b.constantFloats({c.outChannels}, bias);
                 const Tensor shape = ref::conv2d(ref::makeTensor(c.input), filter, bias, c.stride,
                                                  c.stride, c.isSame, c.dilation, c.dilation);
                 const int out = b.activation(shape.shape);
                 b.addOperator(tflite_op::kConv2D, {input, w, biasTensor}, {out}, opt_type::kConv2D,
                               opt::convolution(c.isSame ? opt::kSame : opt::kValid, c.stride,
                                                c.stride, c.activation, c.dilation, c.dilation));
                 return out;
             },
             [=](const Tensor& in) {
                 Tensor out = ref::conv2d(in, filter, bias, c.stride, c.stride, c.isSame,
                                          c.dilation, c.dilation);
                 return c.activation == 1 ? ref::relu(out) : out;
             }});
    }

    struct DepthwiseCase {
        const char* name;
        std::vector<int> input;
        int multiplier, stride;
    };
    for (const DepthwiseCase& c : {
             DepthwiseCase{"depthwise 3x3 stride 1", {1, 7, 7, 5}, 1, 1},
             DepthwiseCase{"depthwise 3x3 stride 2, uneven padding", {1, 8, 9, 4}, 1, 2},
             DepthwiseCase{"depthwise 3x3 multiplier 2", {1, 5, 6, 3}, 2, 1},
         }) {
        const int outChannels = c.input[3] * c.multiplier;
        const Tensor filter = roundedToHalf(ref::randomTensor({1, 3, 3, outChannels}, 21));
        const std::vector<float> bias = ref::randomTensor({outChannels}, 22).data;
        cases.push_back(
            {c.name, c.input,
             [=](TestModelBuilder& b, int input) {
                 const int w = addWeights(b, filter, true);
                 const int bi = b.constantFloats({outChannels}, bias);
                 const Tensor shape = ref::depthwiseConv2d(ref::makeTensor(c.input), filter, bias,
                                                           c.stride, c.stride, true);
                 const int out = b.activation(shape.shape);
                 b.addOperator(tflite_op::kDepthwiseConv2D, {input, w, bi}, {out},
                               opt_type::kDepthwiseConv2D,
                               opt::depthwise(opt::kSame, c.stride, c.stride, c.multiplier));
                 return out;
             },
             [=](const Tensor& in) {
                 return ref::depthwiseConv2d(in, filter, bias, c.stride, c.stride, true);
             }});
    }

    cases.push_back({"transposed convolution 2x2 stride 2 with bias",
                     {1, 3, 4, 5},
                     [](TestModelBuilder& b, int input) {
                         const Tensor filter = ref::randomTensor({2, 2, 2, 5}, 31);
                         const int w = addWeights(b, roundedToHalf(filter), true);
                         const int bias = b.constantFloats({2}, {0.25f, -0.5f});
                         const int out = b.activation({1, 6, 8, 2});
                         const std::int32_t params[] = {1, 2, 2}; // SAME, stride 2 x 2
                         std::vector<std::uint8_t> raw(sizeof params);
                         std::memcpy(raw.data(), params, sizeof params);
                         b.addOperator(tflite_op::kCustom, {input, w, bias}, {out}, 0, nullptr,
                                       "Convolution2DTransposeBias", raw);
                         return out;
                     },
                     [](const Tensor& in) {
                         return ref::transposedConv2d(
                             in, roundedToHalf(ref::randomTensor({2, 2, 2, 5}, 31)), {0.25f, -0.5f},
                             2);
                     }});

    struct PadCase {
        const char* name;
        std::vector<int> pads; // NHWC pairs
    };
    for (const PadCase& c :
         {PadCase{"pad channels after", {0, 0, 0, 0, 0, 0, 0, 3}},
          PadCase{"pad channels both sides and space", {0, 0, 1, 2, 0, 1, 1, 2}}}) {
        cases.push_back({c.name,
                         {1, 4, 5, 3},
                         [=](TestModelBuilder& b, int input) {
                             const int pads = b.constantInts({4, 2}, c.pads);
                             const int out = b.activation({1, 4 + c.pads[2] + c.pads[3],
                                                           5 + c.pads[4] + c.pads[5],
                                                           3 + c.pads[6] + c.pads[7]});
                             b.addOperator(tflite_op::kPad, {input, pads}, {out});
                             return out;
                         },
                         [=](const Tensor& in) {
                             return ref::pad(in, c.pads[2], c.pads[3], c.pads[4], c.pads[5],
                                             c.pads[6], c.pads[7]);
                         }});
    }

    struct PoolCase {
        const char* name;
        std::vector<int> input;
        bool isMax, isSame;
        int kernel, stride;
    };
    for (const PoolCase& c : {
             PoolCase{"max pool 2x2 stride 2 VALID, odd size", {1, 9, 7, 3}, true, false, 2, 2},
             PoolCase{"max pool 2x2 stride 2 SAME, odd size", {1, 9, 7, 3}, true, true, 2, 2},
             PoolCase{"average pool 3x3 stride 1 SAME (padding not counted)",
                      {1, 5, 6, 2},
                      false,
                      true,
                      3,
                      1},
             PoolCase{"average pool 2x2 stride 2 SAME, odd size", {1, 5, 5, 2}, false, true, 2, 2},
         }) {
        cases.push_back(
            {c.name, c.input,
             [=](TestModelBuilder& b, int input) {
                 const Tensor shape = ref::pool(ref::makeTensor(c.input), c.isMax, c.kernel,
                                                c.kernel, c.stride, c.stride, c.isSame);
                 const int out = b.activation(shape.shape);
                 b.addOperator(c.isMax ? tflite_op::kMaxPool2D : tflite_op::kAveragePool2D, {input},
                               {out}, opt_type::kPool2D,
                               opt::pooling(c.isSame ? opt::kSame : opt::kValid, c.stride, c.stride,
                                            c.kernel, c.kernel));
                 return out;
             },
             [=](const Tensor& in) {
                 return ref::pool(in, c.isMax, c.kernel, c.kernel, c.stride, c.stride, c.isSame);
             }});
    }

    struct ActivationCase {
        const char* name;
        std::int32_t code;
        Tensor (*reference)(const Tensor&);
    };
    for (const ActivationCase& c :
         {ActivationCase{"ReLU", tflite_op::kRelu, ref::relu},
          ActivationCase{"hard swish", tflite_op::kHardSwish, ref::hardSwish},
          ActivationCase{"logistic", tflite_op::kLogistic, ref::logistic}}) {
        // The input is doubled first so hard swish also sees values beyond ±3.
        cases.push_back({c.name,
                         {1, 4, 3, 5},
                         [=](TestModelBuilder& b, int input) {
                             const int doubled = b.activation({1, 4, 3, 5});
                             b.addOperator(tflite_op::kAdd, {input, input}, {doubled},
                                           opt_type::kAdd, opt::fusedActivation(0));
                             const int out = b.activation({1, 4, 3, 5});
                             b.addOperator(c.code, {doubled}, {out});
                             return out;
                         },
                         [=](const Tensor& in) {
                             return c.reference(ref::add(in, in));
                         }});
    }

    cases.push_back(
        {"PReLU with per-channel slopes",
         {1, 4, 4, 3},
         [](TestModelBuilder& b, int input) {
             const int slopes = addWeights(b, Tensor{{1, 1, 3}, {0.1f, 0.5f, -0.25f}}, true);
             const int out = b.activation({1, 4, 4, 3});
             b.addOperator(tflite_op::kPrelu, {input, slopes}, {out});
             return out;
         },
         [](const Tensor& in) {
             return ref::prelu(in, {0.1f, 0.5f, -0.25f});
         }});

    cases.push_back({"squeeze-excite: mean, logistic, per-channel multiply",
                     {1, 6, 5, 4},
                     [](TestModelBuilder& b, int input) {
                         const int axes = b.constantInts({2}, {1, 2});
                         const int mean = b.activation({1, 1, 1, 4});
                         b.addOperator(tflite_op::kMean, {input, axes}, {mean}, opt_type::kReducer,
                                       opt::reducer(true));
                         const int gate = b.activation({1, 1, 1, 4});
                         b.addOperator(tflite_op::kLogistic, {mean}, {gate});
                         const int out = b.activation({1, 6, 5, 4});
                         b.addOperator(tflite_op::kMul, {input, gate}, {out}, opt_type::kMul,
                                       opt::fusedActivation(0));
                         return out;
                     },
                     [](const Tensor& in) {
                         return ref::multiply(in, ref::logistic(ref::meanOverSpace(in)));
                     }});

    cases.push_back({"multiply by a constant per channel, gate first",
                     {1, 3, 4, 3},
                     [](TestModelBuilder& b, int input) {
                         const int scale = b.constantFloats({3}, {2.0f, -1.0f, 0.5f});
                         const int out = b.activation({1, 3, 4, 3});
                         b.addOperator(tflite_op::kMul, {scale, input}, {out}, opt_type::kMul,
                                       opt::fusedActivation(0));
                         return out;
                     },
                     [](const Tensor& in) {
                         return ref::multiply(in, Tensor{{3}, {2.0f, -1.0f, 0.5f}});
                     }});

    cases.push_back({"add of two branches with fused ReLU",
                     {1, 5, 4, 3},
                     [](TestModelBuilder& b, int input) {
                         const int branch = b.activation({1, 5, 4, 3});
                         b.addOperator(tflite_op::kLogistic, {input}, {branch});
                         const int out = b.activation({1, 5, 4, 3});
                         b.addOperator(tflite_op::kAdd, {input, branch}, {out}, opt_type::kAdd,
                                       opt::fusedActivation(1));
                         return out;
                     },
                     [](const Tensor& in) {
                         return ref::relu(ref::add(in, ref::logistic(in)));
                     }});

    struct ResizeCase {
        const char* name;
        std::vector<int> input;
        int height, width;
    };
    for (const ResizeCase& c :
         {ResizeCase{"resize bilinear, half-pixel centres, x2", {1, 3, 4, 2}, 6, 8},
          ResizeCase{"resize bilinear, half-pixel centres, non-integer", {1, 5, 5, 3}, 7, 9}}) {
        cases.push_back({c.name, c.input,
                         [=](TestModelBuilder& b, int input) {
                             const int size = b.constantInts({2}, {c.height, c.width});
                             const int out = b.activation({1, c.height, c.width, c.input[3]});
                             b.addOperator(tflite_op::kResizeBilinear, {input, size}, {out},
                                           opt_type::kResizeBilinear,
                                           opt::resizeBilinear(false, true));
                             return out;
                         },
                         [=](const Tensor& in) {
                             return ref::resizeBilinearHalfPixel(in, c.height, c.width);
                         }});
    }

    // The detector's heads: NHWC feature maps flattened per anchor and joined.
    cases.push_back({"reshape of feature maps and concatenation along anchors",
                     {1, 4, 4, 6},
                     [](TestModelBuilder& b, int input) {
                         const int flat = b.activation({1, 48, 2});
                         b.addOperator(tflite_op::kReshape, {input}, {flat}, opt_type::kReshape,
                                       opt::reshape({1, 48, 2}));
                         const int pool = b.activation({1, 2, 2, 6});
                         b.addOperator(tflite_op::kMaxPool2D, {input}, {pool}, opt_type::kPool2D,
                                       opt::pooling(opt::kValid, 2, 2, 2, 2));
                         const int shape = b.constantInts({3}, {1, 12, 2});
                         const int flat2 = b.activation({1, 12, 2});
                         b.addOperator(tflite_op::kReshape, {pool, shape}, {flat2},
                                       opt_type::kReshape, opt::reshape({1, 12, 2}));
                         const int out = b.activation({1, 60, 2});
                         b.addOperator(tflite_op::kConcatenation, {flat, flat2}, {out},
                                       opt_type::kConcatenation, opt::concatenation(1));
                         return out;
                     },
                     [](const Tensor& in) {
                         Tensor a = in;
                         a.shape = {1, 48, 2};
                         Tensor b = ref::pool(in, true, 2, 2, 2, 2, false);
                         b.shape = {1, 12, 2};
                         return ref::concatenate({a, b}, 1);
                     }});

    struct ConcatCase {
        const char* name;
        int axis;
    };
    for (const ConcatCase& c :
         {ConcatCase{"concatenation along channels", 3}, ConcatCase{"concatenation along width", 2},
          ConcatCase{"concatenation along height, negative axis", -3}}) {
        cases.push_back(
            {c.name,
             {1, 3, 4, 2},
             [=](TestModelBuilder& b, int input) {
                 const int other = b.activation({1, 3, 4, 2});
                 b.addOperator(tflite_op::kLogistic, {input}, {other});
                 std::vector<int> shape{1, 3, 4, 2};
                 const int axis = c.axis < 0 ? c.axis + 4 : c.axis;
                 shape[std::size_t(axis)] *= 2;
                 const int out = b.activation(shape);
                 b.addOperator(tflite_op::kConcatenation, {input, other}, {out},
                               opt_type::kConcatenation, opt::concatenation(c.axis));
                 return out;
             },
             [=](const Tensor& in) {
                 return ref::concatenate({in, ref::logistic(in)}, c.axis < 0 ? c.axis + 4 : c.axis);
             }});
    }

    cases.push_back({"mean without kept dimensions",
                     {1, 3, 5, 4},
                     [](TestModelBuilder& b, int input) {
                         const int axes = b.constantInts({2}, {2, 1});
                         const int out = b.activation({1, 4});
                         b.addOperator(tflite_op::kMean, {input, axes}, {out}, opt_type::kReducer,
                                       opt::reducer(false));
                         return out;
                     },
                     [](const Tensor& in) {
                         Tensor out = ref::meanOverSpace(in);
                         out.shape = {1, 4};
                         return out;
                     }});
    return cases;
}

TEST(TfliteImporterTest, OperatorsMatchTheReference)
{
    for (const OperatorCase& c : operatorCases()) {
        SCOPED_TRACE(c.name);
        TestModelBuilder builder;
        const int input = builder.activation(c.inputShape, "input");
        const int output = c.build(builder, input);
        Imported imported = import(builder.build({input}, {output}));
        ASSERT_TRUE(imported.network) << imported.error;
        const Tensor in = ref::randomTensor(c.inputShape, 7, -2.5f, 2.5f);
        const auto outputs = run(*imported.network, in);
        ASSERT_EQ(outputs.size(), 1u);
        expectClose(outputs[0], c.reference(in), c.name);
    }
}

// A chain in the manner of the detector, with intermediate tensors as extra
// outputs so every stage is checked: stride-2 convolution, depthwise
// convolution, a channel-padded skip connection, pooling, and the reshaped
// heads. Also checks that outputs with several channels and positions come
// back in NHWC order.
TEST(TfliteImporterTest, ChainedBlocksMatchTheReferenceAtEveryStage)
{
    const Tensor convFilter = roundedToHalf(ref::randomTensor({4, 5, 5, 3}, 41));
    const std::vector<float> convBias = roundedToHalf(ref::randomTensor({4}, 42)).data;
    const Tensor dwFilter = roundedToHalf(ref::randomTensor({1, 3, 3, 4}, 43));
    const std::vector<float> dwBias = ref::randomTensor({4}, 44).data;
    const Tensor pointFilter = roundedToHalf(ref::randomTensor({6, 1, 1, 4}, 45));
    const std::vector<float> pointBias = ref::randomTensor({6}, 46).data;

    TestModelBuilder b;
    const int input = b.activation({1, 16, 16, 3}, "input");
    const int conv = b.activation({1, 8, 8, 4});
    b.addOperator(
        tflite_op::kConv2D,
        {input, addWeights(b, convFilter, true), addWeights(b, Tensor{{4}, convBias}, true)},
        {conv}, opt_type::kConv2D, opt::convolution(opt::kSame, 2, 2, 0));
    const int act = b.activation({1, 8, 8, 4});
    b.addOperator(tflite_op::kRelu, {conv}, {act});
    const int dw = b.activation({1, 8, 8, 4});
    b.addOperator(tflite_op::kDepthwiseConv2D,
                  {act, addWeights(b, dwFilter, true), b.constantFloats({4}, dwBias)}, {dw},
                  opt_type::kDepthwiseConv2D, opt::depthwise(opt::kSame, 1, 1, 1));
    const int point = b.activation({1, 8, 8, 6});
    b.addOperator(tflite_op::kConv2D,
                  {dw, addWeights(b, pointFilter, false), b.constantFloats({6}, pointBias)},
                  {point}, opt_type::kConv2D, opt::convolution(opt::kValid, 1, 1, 0));
    const int padded = b.activation({1, 8, 8, 6});
    b.addOperator(tflite_op::kPad, {act, b.constantInts({4, 2}, {0, 0, 0, 0, 0, 0, 0, 2})},
                  {padded});
    const int sum = b.activation({1, 8, 8, 6});
    b.addOperator(tflite_op::kAdd, {point, padded}, {sum}, opt_type::kAdd, opt::fusedActivation(1));
    const int pooled = b.activation({1, 4, 4, 6});
    b.addOperator(tflite_op::kMaxPool2D, {sum}, {pooled}, opt_type::kPool2D,
                  opt::pooling(opt::kValid, 2, 2, 2, 2));
    const int head = b.activation({1, 48, 2});
    b.addOperator(tflite_op::kReshape, {pooled}, {head}, opt_type::kReshape,
                  opt::reshape({1, 48, 2}));

    Imported imported = import(b.build({input}, {conv, dw, sum, head}));
    ASSERT_TRUE(imported.network) << imported.error;
    const Tensor in = ref::randomTensor({1, 16, 16, 3}, 9);
    const auto outputs = run(*imported.network, in);
    ASSERT_EQ(outputs.size(), 4u);

    const Tensor rConv = ref::conv2d(in, convFilter, convBias, 2, 2, true);
    const Tensor rAct = ref::relu(rConv);
    const Tensor rDw = ref::depthwiseConv2d(rAct, dwFilter, dwBias, 1, 1, true);
    const Tensor rPoint = ref::conv2d(rDw, pointFilter, pointBias, 1, 1, false);
    const Tensor rSum = ref::relu(ref::add(rPoint, ref::pad(rAct, 0, 0, 0, 0, 0, 2)));
    Tensor rHead = ref::pool(rSum, true, 2, 2, 2, 2, false);
    rHead.shape = {1, 48, 2};
    expectClose(outputs[0], rConv, "strided convolution");
    expectClose(outputs[1], rDw, "depthwise convolution");
    expectClose(outputs[2], rSum, "skip connection");
    expectClose(outputs[3], rHead, "reshaped head");
}

// Models the importer must refuse, with a reason and without crashing.
TEST(TfliteImporterTest, RefusesModelsOutsideTheHandledSet)
{
    struct RefusalCase {
        const char* name;
        std::function<std::vector<std::uint8_t>()> model;
    };
    const std::vector<RefusalCase> cases = {
        {"unsupported operator",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 2, 2, 3});
             const int out = b.activation({1, 2, 2, 3});
             b.addOperator(25 /* SOFTMAX */, {in}, {out});
             return b.build({in}, {out});
         }},
        {"unsupported custom operator",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 2, 2, 3});
             const int out = b.activation({1, 2, 2, 3});
             b.addOperator(tflite_op::kCustom, {in}, {out}, 0, nullptr, "MaxPoolingWithArgmax2D");
             return b.build({in}, {out});
         }},
        {"declared output shape disagrees",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 8, 8, 3});
             const int out = b.activation({1, 8, 8, 4});
             b.addOperator(tflite_op::kConv2D,
                           {in, b.constantFloats({4, 3, 3, 3}, std::vector<float>(108, 0.1f)),
                            b.constantFloats({4}, {0, 0, 0, 0})},
                           {out}, opt_type::kConv2D, opt::convolution(opt::kSame, 2, 2));
             return b.build({in}, {out});
         }},
        {"filter does not match input channels",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 3});
             const int out = b.activation({1, 4, 4, 2});
             b.addOperator(tflite_op::kConv2D,
                           {in, b.constantFloats({2, 1, 1, 5}, std::vector<float>(10, 1.0f))},
                           {out}, opt_type::kConv2D, opt::convolution(opt::kSame, 1, 1));
             return b.build({in}, {out});
         }},
        {"stride of zero",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 1});
             const int out = b.activation({1, 4, 4, 1});
             b.addOperator(tflite_op::kMaxPool2D, {in}, {out}, opt_type::kPool2D,
                           opt::pooling(opt::kSame, 0, 0, 2, 2));
             return b.build({in}, {out});
         }},
        {"tensor used before it is computed",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 1});
             const int later = b.activation({1, 4, 4, 1});
             const int out = b.activation({1, 4, 4, 1});
             b.addOperator(tflite_op::kAdd, {in, later}, {out}, opt_type::kAdd,
                           opt::fusedActivation(0));
             b.addOperator(tflite_op::kRelu, {in}, {later});
             return b.build({in}, {out});
         }},
        {"dequantize of an activation",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 1});
             const int out = b.activation({1, 4, 4, 1});
             b.addOperator(tflite_op::kDequantize, {in}, {out});
             return b.build({in}, {out});
         }},
        {"options of the wrong kind",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 1});
             const int out = b.activation({1, 2, 2, 1});
             b.addOperator(tflite_op::kMaxPool2D, {in}, {out}, opt_type::kConv2D,
                           opt::pooling(opt::kSame, 2, 2, 2, 2));
             return b.build({in}, {out});
         }},
        {"unsupported fused activation",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 1});
             const int out = b.activation({1, 4, 4, 1});
             b.addOperator(tflite_op::kAdd, {in, in}, {out}, opt_type::kAdd,
                           opt::fusedActivation(4 /* TANH */));
             return b.build({in}, {out});
         }},
        {"operand index out of range",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 1});
             const int out = b.activation({1, 4, 4, 1});
             b.addOperator(tflite_op::kRelu, {in + 40}, {out});
             return b.build({in}, {out});
         }},
        {"input that is not [1, H, W, C]",
         [] {
             TestModelBuilder b;
             const int in = b.activation({4, 4});
             const int out = b.activation({4, 4});
             b.addOperator(tflite_op::kRelu, {in}, {out});
             return b.build({in}, {out});
         }},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Imported imported = import(c.model());
        EXPECT_FALSE(imported.network);
        EXPECT_FALSE(imported.error.empty());
    }
}

} // namespace
} // namespace orvello::vision

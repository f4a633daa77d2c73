#include "ImportedNetwork.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace orvello::vision {
namespace {

using testing::addWeights;
using testing::roundedToHalf;
using testing::Tensor;
using testing::TestModelBuilder;
namespace ref = testing;
namespace opt = testing::options;
namespace opt_type = testing::options_type;

// One operator (or a short chain) after the input, checked against the
// reference implementation on random data.
struct OperatorCase {
    const char* name;
    std::vector<int> inputShape;
    std::function<int(TestModelBuilder&, int input)> build;
    std::function<Tensor(const Tensor&)> reference;
    // Why XNNPACK refuses the model (which then runs on OpenCV), if it does.
    const char* xnnpackRefusal = nullptr;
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

    // A network's first layer: a stride-2 convolution of the image, its
    // output consumed by hard swish alone.
    {
        const Tensor filter = roundedToHalf(ref::randomTensor({8, 3, 3, 3}, 13));
        const std::vector<float> bias = ref::randomTensor({8}, 14).data;
        cases.push_back({"conv 3x3 stride 2 SAME, then hard swish",
                         {1, 12, 16, 3},
                         [=](TestModelBuilder& b, int input) {
                             const int w = addWeights(b, filter, true);
                             const int biasTensor = b.constantFloats({8}, bias);
                             const int conv = b.activation({1, 6, 8, 8});
                             b.addOperator(tflite_op::kConv2D, {input, w, biasTensor}, {conv},
                                           opt_type::kConv2D,
                                           opt::convolution(opt::kSame, 2, 2, 0, 1, 1));
                             const int out = b.activation({1, 6, 8, 8});
                             b.addOperator(tflite_op::kHardSwish, {conv}, {out});
                             return out;
                         },
                         [=](const Tensor& in) {
                             return ref::hardSwish(ref::conv2d(in, filter, bias, 2, 2, true, 1, 1));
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
    // A small tensor, and a large one of an odd element count that is
    // split between threads and ends short of a whole vector.
    for (const std::vector<int>& shape : {std::vector<int>{1, 4, 3, 5}, {1, 37, 29, 17}}) {
        for (const ActivationCase& c :
             {ActivationCase{"ReLU", tflite_op::kRelu, ref::relu},
              ActivationCase{"hard swish", tflite_op::kHardSwish, ref::hardSwish},
              ActivationCase{"logistic", tflite_op::kLogistic, ref::logistic}}) {
            // The input is doubled first so hard swish also sees values beyond ±3.
            cases.push_back({c.name, shape,
                             [=](TestModelBuilder& b, int input) {
                                 const int doubled = b.activation(shape);
                                 b.addOperator(tflite_op::kAdd, {input, input}, {doubled},
                                               opt_type::kAdd, opt::fusedActivation(0));
                                 const int out = b.activation(shape);
                                 b.addOperator(c.code, {doubled}, {out});
                                 return out;
                             },
                             [=](const Tensor& in) {
                                 return c.reference(ref::add(in, in));
                             }});
        }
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
             },
             "op1: only a model output joined along its outermost axis can be concatenated"});
    }

    cases.push_back({"a reshape whose result nothing reads",
                     {1, 2, 3, 4},
                     [](TestModelBuilder& b, int input) {
                         const int unread = b.activation({1, 24});
                         b.addOperator(tflite_op::kReshape, {input}, {unread}, opt_type::kReshape,
                                       opt::reshape({1, 24}));
                         const int out = b.activation({1, 2, 3, 4});
                         b.addOperator(tflite_op::kRelu, {input}, {out});
                         return out;
                     },
                     [](const Tensor& in) {
                         return ref::relu(in);
                     }});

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
                     },
                     "op0: only the mean that keeps its dimensions is supported"});
    return cases;
}

TEST(TfliteOperatorsTest, OperatorsMatchTheReferenceOnBothBackends)
{
    for (const InferenceBackend backend : testing::kBackends) {
        SCOPED_TRACE(testing::backendName(backend));
        for (const OperatorCase& c : operatorCases()) {
            SCOPED_TRACE(c.name);
            TestModelBuilder builder;
            const int input = builder.activation(c.inputShape, "input");
            const int output = c.build(builder, input);
            const Tensor in = ref::randomTensor(c.inputShape, 7, -2.5f, 2.5f);
            const auto outputs = testing::runModel(builder.build({input}, {output}), in, backend);
            if (backend == InferenceBackend::Xnnpack && c.xnnpackRefusal) {
                ASSERT_FALSE(outputs);
                EXPECT_EQ(outputs.error().message, c.xnnpackRefusal);
                continue;
            }
            ASSERT_TRUE(outputs) << outputs.error().message;
            ASSERT_EQ(outputs->size(), 1u);
            testing::expectClose(outputs->front(), c.reference(in), c.name);
        }
    }
}

} // namespace
} // namespace orvello::vision

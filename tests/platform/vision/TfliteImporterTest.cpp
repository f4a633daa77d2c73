#include "vision/TfliteImporter.h"

#include "ImportedNetwork.h"

#include <cerrno>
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

    const std::vector<std::uint8_t> model = b.build({input}, {conv, dw, sum, head});
    const Tensor in = ref::randomTensor({1, 16, 16, 3}, 9);

    const Tensor rConv = ref::conv2d(in, convFilter, convBias, 2, 2, true);
    const Tensor rAct = ref::relu(rConv);
    const Tensor rDw = ref::depthwiseConv2d(rAct, dwFilter, dwBias, 1, 1, true);
    const Tensor rPoint = ref::conv2d(rDw, pointFilter, pointBias, 1, 1, false);
    const Tensor rSum = ref::relu(ref::add(rPoint, ref::pad(rAct, 0, 0, 0, 0, 0, 2)));
    Tensor rHead = ref::pool(rSum, true, 2, 2, 2, 2, false);
    rHead.shape = {1, 48, 2};
    for (const InferenceBackend backend : testing::kBackends) {
        SCOPED_TRACE(testing::backendName(backend));
        const auto outputs = testing::runModel(model, in, backend);
        ASSERT_TRUE(outputs) << outputs.error().message;
        ASSERT_EQ(outputs->size(), 4u);
        testing::expectClose((*outputs)[0], rConv, "strided convolution");
        testing::expectClose((*outputs)[1], rDw, "depthwise convolution");
        testing::expectClose((*outputs)[2], rSum, "skip connection");
        testing::expectClose((*outputs)[3], rHead, "reshaped head");
    }
}

// Models both backends must refuse, with one reason and without crashing.
TEST(TfliteImporterTest, RefusesModelsOutsideTheHandledSet)
{
    struct RefusalCase {
        const char* name;
        const char* reason; // the error's message, exactly
        std::function<std::vector<std::uint8_t>()> model;
    };
    const std::vector<RefusalCase> cases = {
        {"unsupported operator", "op0: unsupported operator 25",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 2, 2, 3});
             const int out = b.activation({1, 2, 2, 3});
             b.addOperator(25 /* SOFTMAX */, {in}, {out});
             return b.build({in}, {out});
         }},
        {"unsupported custom operator", "op0: unsupported custom operator 'MaxPoolingWithArgmax2D'",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 2, 2, 3});
             const int out = b.activation({1, 2, 2, 3});
             b.addOperator(tflite_op::kCustom, {in}, {out}, 0, nullptr, "MaxPoolingWithArgmax2D");
             return b.build({in}, {out});
         }},
        {"declared output shape disagrees",
         "op0: tensor 't1' has shape [1,8,8,4], expected [1,4,4,4]",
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
        {"filter does not match input channels", "op0: filter does not match input channels",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 3});
             const int out = b.activation({1, 4, 4, 2});
             b.addOperator(tflite_op::kConv2D,
                           {in, b.constantFloats({2, 1, 1, 5}, std::vector<float>(10, 1.0f))},
                           {out}, opt_type::kConv2D, opt::convolution(opt::kSame, 1, 1));
             return b.build({in}, {out});
         }},
        {"stride of zero", "op0: stride out of range",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 1});
             const int out = b.activation({1, 4, 4, 1});
             b.addOperator(tflite_op::kMaxPool2D, {in}, {out}, opt_type::kPool2D,
                           opt::pooling(opt::kSame, 0, 0, 2, 2));
             return b.build({in}, {out});
         }},
        {"tensor used before it is computed", "op0: tensor 't1' is not computed before use",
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
        {"dequantize of an activation", "op0: only constants can be dequantized",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 1});
             const int out = b.activation({1, 4, 4, 1});
             b.addOperator(tflite_op::kDequantize, {in}, {out});
             return b.build({in}, {out});
         }},
        {"options of the wrong kind", "parse: operator options of the wrong kind",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 1});
             const int out = b.activation({1, 2, 2, 1});
             b.addOperator(tflite_op::kMaxPool2D, {in}, {out}, opt_type::kConv2D,
                           opt::pooling(opt::kSame, 2, 2, 2, 2));
             return b.build({in}, {out});
         }},
        {"unsupported fused activation", "op0: unsupported fused activation",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 1});
             const int out = b.activation({1, 4, 4, 1});
             b.addOperator(tflite_op::kAdd, {in, in}, {out}, opt_type::kAdd,
                           opt::fusedActivation(4 /* TANH */));
             return b.build({in}, {out});
         }},
        {"operand index out of range", "parse: tensor index out of range",
         [] {
             TestModelBuilder b;
             const int in = b.activation({1, 4, 4, 1});
             const int out = b.activation({1, 4, 4, 1});
             b.addOperator(tflite_op::kRelu, {in + 40}, {out});
             return b.build({in}, {out});
         }},
        {"input that is not [1, H, W, C]", "input must be a float32 [1, H, W, C] tensor",
         [] {
             TestModelBuilder b;
             const int in = b.activation({4, 4});
             const int out = b.activation({4, 4});
             b.addOperator(tflite_op::kRelu, {in}, {out});
             return b.build({in}, {out});
         }},
    };
    for (const InferenceBackend backend : testing::kBackends) {
        SCOPED_TRACE(testing::backendName(backend));
        for (const RefusalCase& c : cases) {
            SCOPED_TRACE(c.name);
            const Tensor input = ref::makeTensor({1, 1, 1, 1});
            const auto outputs = testing::runModel(c.model(), input, backend);
            ASSERT_FALSE(outputs);
            EXPECT_EQ(outputs.error().message, c.reason);
            if (!outputs.error().message.starts_with("parse: ")) {
                EXPECT_EQ(outputs.error().code, EINVAL);
            }
        }
    }
}

} // namespace
} // namespace orvello::vision

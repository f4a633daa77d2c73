/*
 * Tests half-float decoding, window arithmetic and the checks a graph makes on its operands. The
 * decoding test needs no model; the other two parse one small model through GraphFixture and put a
 * TfliteGraph on top of it. The window cases share one graph, while the check cases get a new one
 * each, because some of them write to it. A failed check arrives as a TfliteImportFailure, whose
 * reason is compared as a whole string.
 */
#include "vision/TfliteGraph.h"

#include "ImportedNetwork.h"
#include "vision/TfliteModel.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace orvello::vision {
namespace {

using testing::TestModelBuilder;

TEST(TfliteGraphTest, DecodesHalfFloats)
{
    struct HalfCase {
        std::uint16_t half;
        float value;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 0x7bff has exponent field 30 and mantissa 1023, so it is (1 + 1023/1024) * 2^15 = 65504.
    // With exponent field 0 there is no implicit leading one: 0x83ff is -1023 * 2^-24.
    for (const HalfCase& c : {
             HalfCase{0x0000, 0.0f},
             HalfCase{0x3c00, 1.0f},
             HalfCase{0xc000, -2.0f},
             HalfCase{0x7bff, 65504.0f},                  // largest normal
             HalfCase{0x0400, std::ldexp(1.0f, -14)},     // smallest normal
             HalfCase{0x0001, std::ldexp(1.0f, -24)},     // smallest subnormal
             HalfCase{0x83ff, -std::ldexp(1023.0f, -24)}, // largest subnormal, negative
             HalfCase{0x7c00, inf},
             HalfCase{0xfc00, -inf},
         }) {
        SCOPED_TRACE(c.half);
        EXPECT_EQ(halfToFloat(c.half), c.value);
    }
    // Negative zero compares equal to zero and NaN compares equal to nothing, so EXPECT_EQ in the
    // table could not tell either of them; the sign bit and isnan can.
    EXPECT_TRUE(std::signbit(halfToFloat(0x8000)));
    EXPECT_TRUE(std::isnan(halfToFloat(0x7e00)));

    // Every finite half, against the decoding by its definition.
    for (std::uint32_t half = 0; half <= 0xffff; ++half) {
        // Exponent field 31 marks infinities and NaNs. Skipping them leaves 65536 - 2 * 1024 =
        // 63488 patterns to compare.
        if (((half >> 10) & 0x1f) == 0x1f) {
            continue;
        }
        ASSERT_EQ(halfToFloat(std::uint16_t(half)), testing::halfValue(std::uint16_t(half)))
            << "half 0x" << std::hex << half;
    }
}

// A graph over a model with a [1, 9, 10, 3] input, an int32 constant, a
// float32 constant holding infinity, and an unwritten activation.
struct GraphFixture {
    TfliteModel model;
    // Tensor indices into model, as the builder returned them.
    int input, ints, infinite, pending;

    static GraphFixture make()
    {
        TestModelBuilder b;
        const int input = b.activation({1, 9, 10, 3}, "input");
        const int ints = b.constantInts({2}, {1, 2});
        const int infinite = b.constantFloats({1}, {std::numeric_limits<float>::infinity()});
        const int pending = b.activation({1, 9, 10, 3}, "pending");
        std::string error;
        // No operator is added, so pending is a declared output that nothing computes. The "not
        // computed before use" case depends on that.
        auto model = TfliteModel::parse(b.build({input}, {pending}), error);
        if (!model) {
            // A fatal gtest assertion needs a function returning void, and there is no model to
            // return here, so the run ends instead of dereferencing an empty result.
            ADD_FAILURE() << error;
            std::abort();
        }
        return GraphFixture{std::move(*model), input, ints, infinite, pending};
    }
};

TEST(TfliteGraphTest, WindowsPadAsTensorFlowLiteDoes)
{
    struct WindowCase {
        const char* name;
        int input, kernel, stride, dilation;
        TflitePadding padding;
        TfliteWindow expected;
    };
    const GraphFixture fixture = GraphFixture::make();
    const TfliteGraph graph(fixture.model);
    for (const WindowCase& c : {
             // SAME gives ceil(9 / 2) = 5 outputs, which cover (5 - 1) * 2 + 3 = 11 pixels, so the
             // 2 missing ones are split 1 and 1. With input 10 just one is missing and it goes
             // after. Dilation 2 spreads a kernel of 3 over 5 pixels: 9 outputs cover 13, so 4 are
             // added. VALID adds none: (6 - 3) / 1 + 1 = 4.
             WindowCase{"SAME stride 2, even total", 9, 3, 2, 1, TflitePadding::Same, {1, 1, 5}},
             WindowCase{
                 "SAME stride 2, odd pixel after", 10, 3, 2, 1, TflitePadding::Same, {0, 1, 5}},
             WindowCase{"SAME 5x5 stride 2", 8, 5, 2, 1, TflitePadding::Same, {1, 2, 4}},
             WindowCase{"SAME dilation 2", 9, 3, 1, 2, TflitePadding::Same, {2, 2, 9}},
             WindowCase{"VALID stride 1", 6, 3, 1, 1, TflitePadding::Valid, {0, 0, 4}},
             WindowCase{"VALID stride 3 to one", 3, 3, 3, 1, TflitePadding::Valid, {0, 0, 1}},
         }) {
        SCOPED_TRACE(c.name);
        const TfliteWindow w = graph.window(c.input, c.kernel, c.stride, c.dilation, c.padding);
        EXPECT_EQ(w.padBefore, c.expected.padBefore);
        EXPECT_EQ(w.padAfter, c.expected.padAfter);
        EXPECT_EQ(w.output, c.expected.output);
    }
}

// Every check fails with the current operator's name and the reason.
TEST(TfliteGraphTest, ChecksNameTheOperator)
{
    struct CheckCase {
        const char* reason;
        std::function<void(TfliteGraph&, const GraphFixture&)> check;
    };
    const std::vector<CheckCase> cases = {
        {"op7: stride out of range",
         [](TfliteGraph& g, const GraphFixture&) {
             g.window(9, 3, 0, 1, TflitePadding::Same);
         }},
        {"op7: kernel size out of range",
         [](TfliteGraph& g, const GraphFixture&) {
             g.window(99, kMaxTfliteKernel + 1, 1, 1, TflitePadding::Same);
         }},
        {"op7: dilation out of range",
         [](TfliteGraph& g, const GraphFixture&) {
             g.window(99, 3, 1, kMaxTfliteDilation + 1, TflitePadding::Same);
         }},
        {"op7: kernel larger than input",
         [](TfliteGraph& g, const GraphFixture&) {
             // Dilation 2 spreads the kernel over (3 - 1) * 2 + 1 = 5 pixels, more than the 4
             // there are, although 3 alone would fit.
             g.window(4, 3, 1, 2, TflitePadding::Valid);
         }},
        {"op7: tensor 'pending' is not computed before use",
         [](TfliteGraph& g, const GraphFixture& f) {
             g.activation(f.pending);
         }},
        {"op7: tensor 'input' has shape [1,9,10,3], expected [1,9,10,4]",
         [](TfliteGraph& g, const GraphFixture& f) {
             g.requireShape(f.input, {1, 9, 10, 4});
         }},
        {"op7: constant operand must be float",
         [](TfliteGraph& g, const GraphFixture& f) {
             g.constantFloats(f.ints);
         }},
        {"op7: constant operand is not finite",
         [](TfliteGraph& g, const GraphFixture& f) {
             g.constantFloats(f.infinite);
         }},
        {"op7: expected a constant int32 operand",
         [](TfliteGraph& g, const GraphFixture& f) {
             g.constantInts(f.infinite);
         }},
        {"op7: output tensor written twice",
         [](TfliteGraph& g, const GraphFixture& f) {
             g.setInput(f.input);
             // setInput already gave this tensor its value, so storing an output under the same
             // index counts as the second write.
             g.setOutput(f.input, g.activation(f.input));
         }},
        {"op7: unsupported fused activation",
         [](TfliteGraph& g, const GraphFixture& f) {
             // Without this, activation() would fail first with "not computed before use" and the
             // fused activation would not be reached.
             g.setInput(f.input);
             g.fuseActivation(g.activation(f.input), 4 /* TANH */);
         }},
    };
    const GraphFixture fixture = GraphFixture::make();
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.reason);
        // setInput and setOutput leave values behind, so a shared graph would let one case change
        // the outcome of the next.
        TfliteGraph graph(fixture.model);
        graph.beginOperator("op7");
        try {
            c.check(graph, fixture);
            // Reached when the check returns normally. An exception of another type is not caught
            // below and fails the test through gtest.
            ADD_FAILURE() << "the check passed";
        } catch (const TfliteImportFailure& failure) {
            EXPECT_EQ(failure.reason, c.reason);
        }
    }
}

} // namespace
} // namespace orvello::vision

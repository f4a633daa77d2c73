#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvello::vision::testing {

// Writes FlatBuffers front to back: every object is written before the
// objects it refers to, which therefore lie at higher offsets (FlatBuffers
// offsets point forward). Enough of the format for TensorFlow Lite files.
class FlatBufferWriter {
public:
    struct Node;
    using NodeRef = std::shared_ptr<Node>;

    static NodeRef table();
    static NodeRef string(const std::string& text);
    static NodeRef bytes(const std::vector<std::uint8_t>& data, std::size_t elementSize = 1);
    static NodeRef int32s(const std::vector<std::int32_t>& values);
    static NodeRef tables(std::vector<NodeRef> elements);

    // Table fields (on a node made by table()).
    static void addInt8(const NodeRef& table, int field, std::int8_t value);
    static void addInt32(const NodeRef& table, int field, std::int32_t value);
    static void addUInt32(const NodeRef& table, int field, std::uint32_t value);
    static void addChild(const NodeRef& table, int field, NodeRef child);

    static std::vector<std::uint8_t> finish(const NodeRef& root, const char (&identifier)[5]);
};

// Builds small TensorFlow Lite models for tests.
class TestModelBuilder {
public:
    using NodeRef = FlatBufferWriter::NodeRef;

    // An activation tensor (float32, no data).
    int activation(std::vector<int> shape, const std::string& name = {});
    int constantFloats(std::vector<int> shape, const std::vector<float>& values);
    // Float16 data, to be unpacked by a DEQUANTIZE operator.
    int constantHalves(std::vector<int> shape, const std::vector<float>& values);
    int constantInts(std::vector<int> shape, const std::vector<std::int32_t>& values);

    void addOperator(std::int32_t builtinCode, std::vector<int> inputs, std::vector<int> outputs,
                     std::uint8_t optionsType = 0, NodeRef options = nullptr,
                     const std::string& customCode = {},
                     std::vector<std::uint8_t> customOptions = {});

    std::vector<std::uint8_t> build(std::vector<int> inputs, std::vector<int> outputs) const;

private:
    struct TensorSpec {
        std::vector<int> shape;
        std::int8_t type;
        std::vector<std::uint8_t> data;
        std::string name;
    };
    struct OperatorSpec {
        std::int32_t code;
        std::string customCode;
        std::vector<int> inputs, outputs;
        std::uint8_t optionsType;
        NodeRef options;
        std::vector<std::uint8_t> customOptions;
    };
    int addTensor(std::vector<int> shape, std::int8_t type, std::vector<std::uint8_t> data,
                  std::string name);

    std::vector<TensorSpec> tensors_;
    std::vector<OperatorSpec> operators_;
};

// Options tables of the operators the importer handles.
namespace options {
using NodeRef = FlatBufferWriter::NodeRef;
inline constexpr std::int8_t kSame = 0, kValid = 1;
NodeRef convolution(std::int8_t padding, int strideW, int strideH, std::int8_t activation = 0,
                    int dilationW = 1, int dilationH = 1);
NodeRef depthwise(std::int8_t padding, int strideW, int strideH, int multiplier,
                  std::int8_t activation = 0);
NodeRef pooling(std::int8_t padding, int strideW, int strideH, int filterW, int filterH);
NodeRef concatenation(int axis);
NodeRef fusedActivation(std::int8_t activation); // ADD and MUL
NodeRef resizeBilinear(bool alignCorners, bool halfPixelCenters);
NodeRef reshape(const std::vector<int>& newShape);
NodeRef reducer(bool keepDims);
} // namespace options

// Union tags of those options.
namespace options_type {
inline constexpr std::uint8_t kConv2D = 1, kDepthwiseConv2D = 2, kPool2D = 5, kConcatenation = 10,
                              kAdd = 11, kResizeBilinear = 15, kReshape = 17, kMul = 21,
                              kReducer = 27;
}

std::uint16_t floatToHalf(float value);

} // namespace orvello::vision::testing

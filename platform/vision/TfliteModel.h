#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvello::vision {

// Element types of TensorFlow Lite tensors (the ones this reader knows).
enum class TfliteTensorType : std::int8_t {
    Float32 = 0,
    Float16 = 1,
    Int32 = 2,
    UInt8 = 3,
    Int64 = 4,
};

// Built-in operator codes of TensorFlow Lite (those the importer handles,
// plus CUSTOM).
namespace tflite_op {
inline constexpr std::int32_t kAdd = 0;
inline constexpr std::int32_t kAveragePool2D = 1;
inline constexpr std::int32_t kConcatenation = 2;
inline constexpr std::int32_t kConv2D = 3;
inline constexpr std::int32_t kDepthwiseConv2D = 4;
inline constexpr std::int32_t kDequantize = 6;
inline constexpr std::int32_t kLogistic = 14;
inline constexpr std::int32_t kMaxPool2D = 17;
inline constexpr std::int32_t kMul = 18;
inline constexpr std::int32_t kRelu = 19;
inline constexpr std::int32_t kReshape = 22;
inline constexpr std::int32_t kResizeBilinear = 23;
inline constexpr std::int32_t kCustom = 32;
inline constexpr std::int32_t kPad = 34;
inline constexpr std::int32_t kMean = 40;
inline constexpr std::int32_t kPrelu = 54;
inline constexpr std::int32_t kHardSwish = 117;
} // namespace tflite_op

enum class TflitePadding : std::int8_t { Same = 0, Valid = 1 };

struct TfliteTensor {
    std::vector<int> shape;
    TfliteTensorType type = TfliteTensorType::Float32;
    std::uint32_t buffer = 0;
    std::string name;
};

// The options of one operator, whichever of them its kind has. Fields the
// kind does not have keep their defaults.
struct TfliteOptions {
    TflitePadding padding = TflitePadding::Same;
    int strideWidth = 1;
    int strideHeight = 1;
    int filterWidth = 0;
    int filterHeight = 0;
    int depthMultiplier = 1;
    int dilationWidth = 1;
    int dilationHeight = 1;
    std::int8_t fusedActivation = 0; // 0 none, 1 ReLU, 3 ReLU6
    int axis = 0;
    bool keepDims = false;
    bool alignCorners = false;
    bool halfPixelCenters = false;
    std::vector<int> newShape;
};

struct TfliteOperator {
    std::int32_t builtinCode = 0;
    std::string customCode;   // for tflite_op::kCustom
    std::vector<int> inputs;  // tensor indices; -1 marks an omitted optional input
    std::vector<int> outputs; // tensor indices
    TfliteOptions options;
    std::vector<std::uint8_t> customOptions;
};

// A TensorFlow Lite model file, parsed and validated: the first subgraph's
// tensors and operators and the constant buffers. Every index in it has
// been checked to be in range and every shape to be positive and of a
// bounded size, so users may index without further checks. Buffer data
// stays in the owned file bytes.
//
// Immutable after parsing; thread-safe for readers.
class TfliteModel {
public:
    // Parses a model; nothing (and a reason in `error`) if the bytes are not
    // a well-formed model within the limits this reader accepts.
    static std::optional<TfliteModel> parse(std::vector<std::uint8_t> bytes, std::string& error);
    // Reads and parses a file.
    static std::optional<TfliteModel> load(const std::filesystem::path& path, std::string& error);

    const std::vector<TfliteTensor>& tensors() const { return tensors_; }
    const std::vector<TfliteOperator>& operators() const { return operators_; }
    const std::vector<int>& inputs() const { return inputs_; }
    const std::vector<int>& outputs() const { return outputs_; }

    // The constant data of a tensor (empty for activations).
    std::span<const std::uint8_t> tensorData(int tensor) const;

    // Largest model file accepted, and the limits on its contents.
    static constexpr std::size_t kMaxFileSize = 256u << 20;
    static constexpr std::uint32_t kMaxTensors = 65536;
    static constexpr std::uint32_t kMaxOperators = 65536;
    static constexpr std::size_t kMaxRank = 6;
    static constexpr std::int64_t kMaxElements = std::int64_t(1) << 24;

private:
    TfliteModel() = default;

    struct BufferSpan {
        std::size_t offset = 0;
        std::size_t size = 0;
    };

    std::vector<std::uint8_t> bytes_;
    std::vector<BufferSpan> buffers_;
    std::vector<TfliteTensor> tensors_;
    std::vector<TfliteOperator> operators_;
    std::vector<int> inputs_;
    std::vector<int> outputs_;
};

// Number of elements of a shape (1 for a scalar).
std::int64_t elementCount(const std::vector<int>& shape);
// Bytes per element of a tensor type, 0 for unknown types.
std::size_t elementSize(TfliteTensorType type);

} // namespace orvello::vision

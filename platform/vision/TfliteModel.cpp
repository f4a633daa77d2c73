/*
 * Reads a TensorFlow Lite FlatBuffer into plain vectors of tensors and operators, checking indices
 * and sizes on the way. load() reads the file and hands its bytes to parse(), which works in
 * dependency order: buffers, operator codes, tensors, the model's inputs and outputs, then
 * operators, so that an index can be checked against a table already complete. Constants are not
 * copied; a buffer is kept as an offset and size into the owned bytes, and tensorData() turns that
 * back into a span.
 */
#include "vision/TfliteModel.h"

#include "vision/FlatBufferReader.h"

#include <algorithm>
#include <fstream>
#include <limits>

namespace orvello::vision {

namespace {

using Table = FlatBufferReader::Table;

// Field numbers of the TensorFlow Lite schema used here.
namespace model_field {
// FlatBuffers numbers a table's fields by their place in the schema, so these values are part of
// the file format; gaps are fields this reader passes over.
constexpr int kOperatorCodes = 1, kSubgraphs = 2, kBuffers = 4;
}
namespace opcode_field {
constexpr int kDeprecatedBuiltinCode = 0, kCustomCode = 1, kBuiltinCode = 3;
}
namespace subgraph_field {
constexpr int kTensors = 0, kInputs = 1, kOutputs = 2, kOperators = 3;
}
namespace tensor_field {
constexpr int kShape = 0, kType = 1, kBuffer = 2, kName = 3, kSparsity = 6;
}
namespace buffer_field {
constexpr int kData = 0, kOffset = 1, kSize = 2;
}
namespace operator_field {
constexpr int kOpcodeIndex = 0, kInputs = 1, kOutputs = 2, kOptionsType = 3, kOptions = 4,
              kCustomOptions = 5;
}

// Union tags of the built-in options this reader interprets.
namespace options_type {
// These tags are numbered separately from the operator codes in tflite_op: MUL is operator 18, but
// its options carry tag 21.
constexpr std::uint8_t kConv2D = 1, kDepthwiseConv2D = 2, kPool2D = 5, kConcatenation = 10,
                       kAdd = 11, kResizeBilinear = 15, kReshape = 17, kMul = 21, kReducer = 27;
}

// Returns false so that a caller can record the reason and leave in one statement.
bool fail(std::string& error, std::string reason)
{
    error = std::move(reason);
    return false;
}

// Reads the options of the operator kinds that have any; `type` is the
// union tag stored with them, which must match the operator kind.
bool readOptions(std::int32_t code, std::uint8_t type, const Table& table, TfliteOptions& options,
                 std::string& error)
{
    // An absent options table passes whatever its tag, since an operator may leave its options
    // out.
    auto expect = [&](std::uint8_t wanted) {
        if (table.isPresent() && type != wanted) {
            return fail(error, "operator options of the wrong kind");
        }
        return true;
    };
    switch (code) {
    case tflite_op::kConv2D:
        if (!expect(options_type::kConv2D)) {
            return false;
        }
        options.padding = TflitePadding(table.int8(0, 0));
        // FlatBuffers writers may omit a field that equals its schema default, so the second
        // argument has to be that default: 0 for strides, 1 for dilations. A stride the file omits
        // therefore replaces the struct's initial 1 with 0.
        options.strideWidth = table.int32(1, 0);
        options.strideHeight = table.int32(2, 0);
        options.fusedActivation = table.int8(3, 0);
        options.dilationWidth = table.int32(4, 1);
        options.dilationHeight = table.int32(5, 1);
        return true;
    case tflite_op::kDepthwiseConv2D:
        if (!expect(options_type::kDepthwiseConv2D)) {
            return false;
        }
        options.padding = TflitePadding(table.int8(0, 0));
        options.strideWidth = table.int32(1, 0);
        options.strideHeight = table.int32(2, 0);
        // The depth multiplier takes slot 3 here, which moves the activation and dilations one
        // slot up from their CONV_2D places.
        options.depthMultiplier = table.int32(3, 0);
        options.fusedActivation = table.int8(4, 0);
        options.dilationWidth = table.int32(5, 1);
        options.dilationHeight = table.int32(6, 1);
        return true;
    case tflite_op::kAveragePool2D:
    case tflite_op::kMaxPool2D:
        if (!expect(options_type::kPool2D)) {
            return false;
        }
        options.padding = TflitePadding(table.int8(0, 0));
        options.strideWidth = table.int32(1, 0);
        options.strideHeight = table.int32(2, 0);
        options.filterWidth = table.int32(3, 0);
        options.filterHeight = table.int32(4, 0);
        options.fusedActivation = table.int8(5, 0);
        return true;
    case tflite_op::kConcatenation:
        if (!expect(options_type::kConcatenation)) {
            return false;
        }
        // Kept as stored: a negative axis, counting from the last dimension, is not normalised
        // here.
        options.axis = table.int32(0, 0);
        options.fusedActivation = table.int8(1, 0);
        return true;
    case tflite_op::kAdd:
        if (!expect(options_type::kAdd)) {
            return false;
        }
        options.fusedActivation = table.int8(0, 0);
        return true;
    case tflite_op::kMul:
        if (!expect(options_type::kMul)) {
            return false;
        }
        options.fusedActivation = table.int8(0, 0);
        return true;
    case tflite_op::kResizeBilinear:
        if (!expect(options_type::kResizeBilinear)) {
            return false;
        }
        options.alignCorners = table.boolean(2, false);
        options.halfPixelCenters = table.boolean(3, false);
        return true;
    case tflite_op::kReshape: {
        if (!expect(options_type::kReshape)) {
            return false;
        }
        const auto shape = table.vector(0, 4);
        if (shape.size() > TfliteModel::kMaxRank) {
            return fail(error, "reshape target of too high a rank");
        }
        // Entries are copied unchecked, because a target shape may hold -1 for a dimension to be
        // inferred. Only the rank is bounded here.
        for (std::uint32_t i = 0; i < shape.size(); ++i) {
            options.newShape.push_back(shape.int32At(i));
        }
        return true;
    }
    case tflite_op::kMean:
        if (!expect(options_type::kReducer)) {
            return false;
        }
        options.keepDims = table.boolean(0, false);
        return true;
    // Kinds with no options to read, such as PAD, and unknown codes keep the defaults. Whether an
    // operator is supported is not decided here.
    default:
        return true;
    }
}

// Appends the tensor indices of an operand list to `out`, refusing lists longer than 64. With 10
// tensors, 9 is accepted and 10 fails; -1 passes only if `allowOmitted` is set.
bool readIndexList(const FlatBufferReader::Vector& vector, std::size_t tensorCount,
                   bool allowOmitted, std::vector<int>& out, std::string& error)
{
    if (vector.size() > 64) {
        return fail(error, "too many operator operands");
    }
    for (std::uint32_t i = 0; i < vector.size(); ++i) {
        const std::int32_t index = vector.int32At(i);
        if (index == -1 && allowOmitted) {
            // The placeholder keeps later operands at their positions, which is how an operator
            // tells them apart.
            out.push_back(-1);
            continue;
        }
        if (index < 0 || std::size_t(index) >= tensorCount) {
            return fail(error, "tensor index out of range");
        }
        out.push_back(index);
    }
    return true;
}

} // namespace

// Multiplies in 64 bits without an overflow check; shapes accepted by parse() stay within
// kMaxElements. [1,224,224,3] gives 150528, and an empty shape gives 1.
std::int64_t elementCount(const std::vector<int>& shape)
{
    std::int64_t count = 1;
    for (int dimension : shape) {
        count *= dimension;
    }
    return count;
}

std::size_t elementSize(TfliteTensorType type)
{
    switch (type) {
    case TfliteTensorType::Float32:
    case TfliteTensorType::Int32:
        return 4;
    case TfliteTensorType::Float16:
        return 2;
    case TfliteTensorType::UInt8:
        return 1;
    case TfliteTensorType::Int64:
        return 8;
    }
    // Reached for values outside the enum, which can occur because parse() casts the stored type
    // byte without checking it.
    return 0;
}

std::optional<TfliteModel> TfliteModel::load(const std::filesystem::path& path, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open the file";
        return std::nullopt;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // A failed tellg() gives -1, so the sign is tested before the cast to unsigned. The limit
    // applies before memory is allocated.
    if (size < 0 || std::uint64_t(size) > kMaxFileSize) {
        error = size < 0 ? "cannot read the file" : "file too large";
        return std::nullopt;
    }
    file.seekg(0, std::ios::beg);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) {
        error = "cannot read the file";
        return std::nullopt;
    }
    return parse(std::move(bytes), error);
}

std::optional<TfliteModel> TfliteModel::parse(std::vector<std::uint8_t> bytes, std::string& error)
{
    // Eight bytes hold the root offset and the four-character identifier that follows it.
    if (bytes.size() < 8 || bytes.size() > kMaxFileSize) {
        error = "not a model file (size)";
        return std::nullopt;
    }
    TfliteModel model;
    // The bytes move into the model before the reader is made, so the reader sees the final
    // storage and buffer offsets can be measured from it.
    model.bytes_ = std::move(bytes);
    const FlatBufferReader reader(model.bytes_);
    if (reader.identifier() != "TFL3") {
        error = "not a TensorFlow Lite model (identifier)";
        return std::nullopt;
    }
    auto broken = [&]() {
        error = "malformed model structure";
        return std::nullopt;
    };

    const Table root = reader.root();
    // Reads return plain values rather than errors, so ok() is checked after a group of them. This
    // relies on ok() staying false once a read has failed.
    if (!reader.ok() || !root.isPresent()) {
        return broken();
    }

    // Buffers: inline data or an (offset, size) range of the file.
    const auto buffers = root.vector(model_field::kBuffers, 4);
    // One more than the tensor limit, because buffer 0 is by convention an empty one shared by
    // tensors without data.
    if (!reader.ok() || buffers.size() > kMaxTensors + 1) {
        return broken();
    }
    for (std::uint32_t i = 0; i < buffers.size(); ++i) {
        const Table buffer = buffers.tableAt(i);
        if (!reader.ok()) {
            return broken();
        }
        BufferSpan span;
        const auto data = buffer.vector(buffer_field::kData, 1).bytes();
        const std::uint64_t offset = buffer.uint64(buffer_field::kOffset, 0);
        const std::uint64_t size = buffer.uint64(buffer_field::kSize, 0);
        if (!reader.ok()) {
            return broken();
        }
        // Inline data wins over a file range. Offsets are stored instead of pointers, so they stay
        // valid when the model is copied or moved.
        if (!data.empty()) {
            span.offset = std::size_t(data.data() - model.bytes_.data());
            span.size = data.size();
        } else if (offset > 1) {
            // Subtracting avoids the wrap that offset + size could suffer. In a 1000-byte file,
            // offset 900 with size 100 fits and size 101 does not.
            if (offset > model.bytes_.size() || size > model.bytes_.size() - offset) {
                error = "buffer outside the file";
                return std::nullopt;
            }
            span.offset = std::size_t(offset);
            span.size = std::size_t(size);
        }
        // Buffers without data get an empty span too, so positions here match the indices stored
        // in tensors.
        model.buffers_.push_back(span);
    }

    // Operator codes.
    struct Code {
        std::int32_t builtin;
        std::string custom;
    };
    std::vector<Code> codes;
    const auto operatorCodes = root.vector(model_field::kOperatorCodes, 4);
    if (!reader.ok() || operatorCodes.size() > 1024) {
        return broken();
    }
    for (std::uint32_t i = 0; i < operatorCodes.size(); ++i) {
        const Table code = operatorCodes.tableAt(i);
        const std::int32_t deprecated = code.int8(opcode_field::kDeprecatedBuiltinCode, 0);
        const std::int32_t builtin = code.int32(opcode_field::kBuiltinCode, 0);
        std::string custom = code.string(opcode_field::kCustomCode);
        if (!reader.ok()) {
            return broken();
        }
        // The int8 field cannot hold codes above 127, so the larger field wins: 117 and 0 give
        // 117, while 127 and 150 give 150.
        codes.push_back({std::max(deprecated, builtin), std::move(custom)});
    }

    // The first subgraph.
    const auto subgraphs = root.vector(model_field::kSubgraphs, 4);
    if (!reader.ok()) {
        return broken();
    }
    if (subgraphs.size() != 1) {
        error = "model must have exactly one subgraph";
        return std::nullopt;
    }
    const Table subgraph = subgraphs.tableAt(0);
    const auto tensors = subgraph.vector(subgraph_field::kTensors, 4);
    const auto operators = subgraph.vector(subgraph_field::kOperators, 4);
    if (!reader.ok() || tensors.size() > kMaxTensors || operators.size() > kMaxOperators) {
        return broken();
    }

    for (std::uint32_t i = 0; i < tensors.size(); ++i) {
        const Table table = tensors.tableAt(i);
        TfliteTensor tensor;
        const auto shape = table.vector(tensor_field::kShape, 4);
        tensor.type = TfliteTensorType(table.int8(tensor_field::kType, 0));
        tensor.buffer = table.uint32(tensor_field::kBuffer, 0);
        tensor.name = table.string(tensor_field::kName);
        const bool isSparse = table.table(tensor_field::kSparsity).isPresent();
        if (!reader.ok() || shape.size() > kMaxRank) {
            return broken();
        }
        if (isSparse) {
            error = "sparse tensors are not supported";
            return std::nullopt;
        }
        std::int64_t count = 1;
        for (std::uint32_t d = 0; d < shape.size(); ++d) {
            const std::int32_t dimension = shape.int32At(d);
            if (dimension <= 0 || dimension > (1 << 20)) {
                error = "tensor '" + tensor.name + "' has an invalid shape";
                return std::nullopt;
            }
            count *= dimension;
            // Checked after each factor: the product before it is at most 2^24 and a dimension at
            // most 2^20, so the 64-bit count cannot overflow.
            if (count > kMaxElements) {
                error = "tensor '" + tensor.name + "' is too large";
                return std::nullopt;
            }
            tensor.shape.push_back(dimension);
        }
        // tensorData() indexes the buffers without a check of its own and depends on this one.
        if (tensor.buffer >= model.buffers_.size()) {
            error = "tensor buffer index out of range";
            return std::nullopt;
        }
        const BufferSpan& data = model.buffers_[tensor.buffer];
        // A tensor without data is an activation, so its type goes unchecked here. With data the
        // size must match exactly: a float32 [1,1,2,4] needs 32 bytes. An unknown type has element
        // size 0 and is refused.
        if (data.size != 0) {
            const std::size_t bytesPerElement = elementSize(tensor.type);
            if (bytesPerElement == 0 || std::uint64_t(count) * bytesPerElement != data.size) {
                error = "constant tensor '" + tensor.name + "' does not match its data";
                return std::nullopt;
            }
        }
        model.tensors_.push_back(std::move(tensor));
    }

    if (!readIndexList(subgraph.vector(subgraph_field::kInputs, 4), model.tensors_.size(), false,
                       model.inputs_, error) ||
        !readIndexList(subgraph.vector(subgraph_field::kOutputs, 4), model.tensors_.size(), false,
                       model.outputs_, error)) {
        return std::nullopt;
    }

    for (std::uint32_t i = 0; i < operators.size(); ++i) {
        const Table table = operators.tableAt(i);
        if (!reader.ok()) {
            return broken();
        }
        TfliteOperator op;
        const std::uint32_t codeIndex = table.uint32(operator_field::kOpcodeIndex, 0);
        if (codeIndex >= codes.size()) {
            error = "operator code index out of range";
            return std::nullopt;
        }
        // Each operator gets its own copy of the code, since the table of codes is local to this
        // function.
        op.builtinCode = codes[codeIndex].builtin;
        op.customCode = codes[codeIndex].custom;
        if (!readIndexList(table.vector(operator_field::kInputs, 4), model.tensors_.size(), true,
                           op.inputs, error) ||
            !readIndexList(table.vector(operator_field::kOutputs, 4), model.tensors_.size(), false,
                           op.outputs, error)) {
            return std::nullopt;
        }
        const std::uint8_t optionsType = table.uint8(operator_field::kOptionsType, 0);
        const Table options = table.table(operator_field::kOptions);
        if (!reader.ok()) {
            return broken();
        }
        // Failed field reads inside readOptions() are caught by the ok() check after the custom
        // options, before the operator is stored.
        if (!readOptions(op.builtinCode, optionsType, options, op.options, error)) {
            return std::nullopt;
        }
        const auto custom = table.vector(operator_field::kCustomOptions, 1).bytes();
        // Copied, unlike tensor constants, so an operator does not depend on the file bytes.
        op.customOptions.assign(custom.begin(), custom.end());
        if (!reader.ok()) {
            return broken();
        }
        model.operators_.push_back(std::move(op));
    }
    return model;
}

// An index out of range, including the -1 of an omitted operand, yields an empty span. The span
// points into the model's own bytes and must not outlive them. parse() does not check alignment,
// so copy the bytes out before treating them as wider elements.
std::span<const std::uint8_t> TfliteModel::tensorData(int tensor) const
{
    if (tensor < 0 || std::size_t(tensor) >= tensors_.size()) {
        return {};
    }
    const BufferSpan& span = buffers_[tensors_[std::size_t(tensor)].buffer];
    return std::span<const std::uint8_t>(bytes_).subspan(span.offset, span.size);
}

} // namespace orvello::vision

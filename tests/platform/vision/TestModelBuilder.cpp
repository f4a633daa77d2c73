/*
 * Builds TensorFlow Lite model files in memory. TestModelBuilder records tensors and operators,
 * and the indexes it hands out are what operators and build take as inputs and outputs. build
 * turns these records into a tree of FlatBufferWriter nodes, with the option helpers supplying the
 * operators' parameter tables. finish then walks the tree and serializes it, writing parents ahead
 * of their children because FlatBuffers offsets to children only point forward.
 */
#include "TestModelBuilder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

namespace orvello::vision::testing {

// One value in the tree, not yet placed in the buffer; kind decides which of the members below are
// used. A node referenced twice is written out twice, since the serializer doesn't remember what
// it has written.
struct FlatBufferWriter::Node {
    enum class Kind { table, bytes, tables } kind = Kind::table;
    // table: inline scalars and child references
    struct Field {
        // The field's slot in the vtable, which is its number in the schema.
        int index = 0;
        std::vector<std::uint8_t> scalar; // empty for a child
        NodeRef child;
    };
    std::vector<Field> fields;
    // bytes: the elements' bytes; isString adds the terminating zero
    std::vector<std::uint8_t> data;
    // Used for both the alignment and the stored length, which counts elements rather than bytes.
    std::size_t elementSize = 1;
    bool isString = false;
    // tables
    std::vector<NodeRef> elements;
};

namespace {

using Node = FlatBufferWriter::Node;

// Writes nodes by appending to one growing buffer. Positions are kept as indexes, not pointers,
// because appending can move the storage.
class Serializer {
public:
    std::vector<std::uint8_t> buffer;

    // Pads with zeros until the position `extra` bytes ahead is aligned. At size 13 with alignment
    // 8 and extra 4 it pads to 20, so a 4-byte length ends at 24 and the data after it is aligned.
    void align(std::size_t alignment, std::size_t extra = 0)
    {
        while ((buffer.size() + extra) % alignment != 0) {
            buffer.push_back(0);
        }
    }
    // Overwrites bytes that must already exist. The copy works at unaligned positions and uses the
    // host's byte order, so a little-endian host is needed for FlatBuffers' little-endian format.
    template <typename T> void put(std::size_t at, T value)
    {
        std::memcpy(buffer.data() + at, &value, sizeof value);
    }
    template <typename T> void append(T value)
    {
        const std::size_t at = buffer.size();
        buffer.resize(at + sizeof value);
        put(at, value);
    }
    // Stores the distance from the offset's own position: a slot at 8 pointing to 40 holds 32. The
    // value is unsigned, so the target must come after the slot.
    void patchOffset(std::size_t at, std::size_t target)
    {
        put<std::uint32_t>(at, std::uint32_t(target - at));
    }

    // Writes a node with its descendants and returns the position that offsets to it must use.
    std::size_t write(const Node& node)
    {
        switch (node.kind) {
        case Node::Kind::bytes: {
            align(std::max<std::size_t>(4, node.elementSize), 4);
            const std::size_t at = buffer.size();
            append<std::uint32_t>(std::uint32_t(node.data.size() / node.elementSize));
            buffer.insert(buffer.end(), node.data.begin(), node.data.end());
            if (node.isString) {
                // The terminator follows the characters but isn't part of the stored length.
                buffer.push_back(0);
            }
            return at;
        }
        case Node::Kind::tables: {
            align(4);
            const std::size_t at = buffer.size();
            append<std::uint32_t>(std::uint32_t(node.elements.size()));
            const std::size_t slots = buffer.size();
            // All slots are reserved before any child is written, because the offsets must be
            // contiguous and the children append behind them.
            buffer.resize(slots + 4 * node.elements.size());
            for (std::size_t i = 0; i < node.elements.size(); ++i) {
                patchOffset(slots + 4 * i, write(*node.elements[i]));
            }
            return at;
        }
        case Node::Kind::table:
            return writeTable(node);
        }
        return 0;
    }

    // Writes the vtable, then the table's inline part, then the children. Returns the table's
    // position, not the vtable's.
    std::size_t writeTable(const Node& node)
    {
        // Inline layout: the vtable offset, then each field aligned to its size.
        int maxField = -1;
        std::vector<std::pair<std::size_t, const Node::Field*>> layout;
        std::size_t size = 4;
        for (const auto& field : node.fields) {
            const std::size_t width = field.child ? 4 : field.scalar.size();
            // Fields are placed in the order they were added, with gaps for alignment: an int8
            // goes to offset 4, an int32 after it to 8, and the size becomes 12.
            while (size % width != 0) {
                ++size;
            }
            layout.push_back({size, &field});
            size += width;
            maxField = std::max(maxField, field.index);
        }
        // Two 16-bit sizes, then one 16-bit entry for each slot up to the highest one used. Fields
        // 0 and 3 give 4 + 2 * 4 = 12 bytes; slots 1 and 2 stay zero, which readers take as absent
        // and replace by the default. A table without fields gets just the 4 bytes.
        const std::size_t vtableSize = 4 + 2 * std::size_t(maxField + 1);
        align(2);
        const std::size_t vtable = buffer.size();
        buffer.resize(vtable + vtableSize, 0);
        put<std::uint16_t>(vtable, std::uint16_t(vtableSize));
        put<std::uint16_t>(vtable + 2, std::uint16_t(size));
        // The offsets above are aligned relative to the table's start, so the start itself must be
        // aligned for the widest scalar.
        align(8);
        const std::size_t table = buffer.size();
        buffer.resize(table + size, 0);
        // Readers subtract this signed value from the table's position to find the vtable, so it
        // is positive for a vtable placed in front.
        put<std::int32_t>(table, std::int32_t(table - vtable));
        for (const auto& [offset, field] : layout) {
            put<std::uint16_t>(vtable + 4 + 2 * std::size_t(field->index), std::uint16_t(offset));
            if (!field->child) {
                std::memcpy(buffer.data() + table + offset, field->scalar.data(),
                            field->scalar.size());
            }
        }
        // Children wait for a second pass, so that they land behind the complete inline part and
        // their offsets are positive.
        for (const auto& [offset, field] : layout) {
            if (field->child) {
                patchOffset(table + offset, write(*field->child));
            }
        }
        return table;
    }
};

// The type T fixes the field's width and alignment in the file, so it must match the schema's type
// for that slot.
template <typename T> void addScalar(const FlatBufferWriter::NodeRef& table, int field, T value)
{
    Node::Field f;
    f.index = field;
    f.scalar.resize(sizeof value);
    std::memcpy(f.scalar.data(), &value, sizeof value);
    table->fields.push_back(std::move(f));
}

} // namespace

FlatBufferWriter::NodeRef FlatBufferWriter::table()
{
    return std::make_shared<Node>();
}

FlatBufferWriter::NodeRef FlatBufferWriter::string(const std::string& text)
{
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::bytes;
    node->data.assign(text.begin(), text.end());
    node->isString = true;
    return node;
}

FlatBufferWriter::NodeRef FlatBufferWriter::bytes(const std::vector<std::uint8_t>& data,
                                                  std::size_t elementSize)
{
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::bytes;
    node->data = data;
    node->elementSize = elementSize;
    return node;
}

FlatBufferWriter::NodeRef FlatBufferWriter::int32s(const std::vector<std::int32_t>& values)
{
    std::vector<std::uint8_t> data(values.size() * 4);
    // An empty vector may return a null pointer, which memcpy must not be given.
    if (!values.empty()) {
        std::memcpy(data.data(), values.data(), data.size());
    }
    return bytes(data, 4);
}

FlatBufferWriter::NodeRef FlatBufferWriter::tables(std::vector<NodeRef> elements)
{
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::tables;
    node->elements = std::move(elements);
    return node;
}

void FlatBufferWriter::addInt8(const NodeRef& table, int field, std::int8_t value)
{
    addScalar(table, field, value);
}

void FlatBufferWriter::addInt32(const NodeRef& table, int field, std::int32_t value)
{
    addScalar(table, field, value);
}

void FlatBufferWriter::addUInt32(const NodeRef& table, int field, std::uint32_t value)
{
    addScalar(table, field, value);
}

void FlatBufferWriter::addChild(const NodeRef& table, int field, NodeRef child)
{
    Node::Field f;
    f.index = field;
    f.child = std::move(child);
    table->fields.push_back(std::move(f));
}

// The file starts with the offset to the root table, followed by the four identifier characters;
// the literal's terminating zero is left out.
std::vector<std::uint8_t> FlatBufferWriter::finish(const NodeRef& root, const char (&identifier)[5])
{
    Serializer serializer;
    serializer.buffer.resize(8, 0);
    std::memcpy(serializer.buffer.data() + 4, identifier, 4);
    // The root's position is known only once it is written, so its offset is filled in last.
    serializer.patchOffset(0, serializer.write(*root));
    return serializer.buffer;
}

// Converts one float to the bits of a float16; ties round away from zero, as lround does.
// roundedToHalf uses it too, so reference weights match the stored ones.
std::uint16_t floatToHalf(float value)
{
    // Round to nearest; the test weights are small normal numbers or zero.
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint16_t sign = std::uint16_t((bits >> 16) & 0x8000);
    const float magnitude = std::fabs(value);
    // About 2^-14, the smallest normal float16. Smaller values become a zero that keeps the sign.
    if (magnitude < 6.1e-5f) {
        return sign;
    }
    int exponent;
    const float mantissa =
        std::frexp(magnitude, &exponent); // magnitude = mantissa * 2^exponent, 0.5 <= m < 1
    // frexp's mantissa starts at 0.5 and the format's at 1, hence the -1; 15 is the exponent bias.
    // For 3 = 0.75 * 2^2 this gives 16, and the fraction below is 512, so the result is 0x4200.
    const int halfExponent = exponent - 1 + 15;
    if (halfExponent >= 31) {
        throw std::runtime_error("value too large for float16");
    }
    auto fraction = std::uint32_t(std::lround((mantissa * 2 - 1) * 1024));
    std::uint32_t e = std::uint32_t(halfExponent);
    // Rounding can reach the next power of two: 1.9999 gives 1024, which carries into the exponent
    // and becomes 2.
    if (fraction == 1024) {
        fraction = 0;
        ++e;
    }
    return std::uint16_t(sign | (e << 10) | fraction);
}

// The returned index is the tensor's position in the model, as build writes tensors in this order.
// An unnamed tensor is named after that index, such as t0.
int TestModelBuilder::addTensor(std::vector<int> shape, std::int8_t type,
                                std::vector<std::uint8_t> data, std::string name)
{
    if (name.empty()) {
        name = "t" + std::to_string(tensors_.size());
    }
    tensors_.push_back({std::move(shape), type, std::move(data), std::move(name)});
    return int(tensors_.size() - 1);
}

int TestModelBuilder::activation(std::vector<int> shape, const std::string& name)
{
    // Empty data marks a tensor without stored contents; build then points it to buffer 0. Type 0
    // is float32 in the schema, 1 is float16 and 2 is int32.
    return addTensor(std::move(shape), 0, {}, name);
}

int TestModelBuilder::constantFloats(std::vector<int> shape, const std::vector<float>& values)
{
    std::vector<std::uint8_t> data(values.size() * 4);
    std::memcpy(data.data(), values.data(), data.size());
    return addTensor(std::move(shape), 0, std::move(data), {});
}

int TestModelBuilder::constantHalves(std::vector<int> shape, const std::vector<float>& values)
{
    std::vector<std::uint8_t> data(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t half = floatToHalf(values[i]);
        std::memcpy(data.data() + 2 * i, &half, 2);
    }
    return addTensor(std::move(shape), 1, std::move(data), {});
}

int TestModelBuilder::constantInts(std::vector<int> shape, const std::vector<std::int32_t>& values)
{
    std::vector<std::uint8_t> data(values.size() * 4);
    std::memcpy(data.data(), values.data(), data.size());
    return addTensor(std::move(shape), 2, std::move(data), {});
}

// Operators are stored in call order, which TensorFlow Lite treats as execution order, so add the
// producer of a tensor before its consumers.
void TestModelBuilder::addOperator(std::int32_t builtinCode, std::vector<int> inputs,
                                   std::vector<int> outputs, std::uint8_t optionsType,
                                   NodeRef options, const std::string& customCode,
                                   std::vector<std::uint8_t> customOptions)
{
    operators_.push_back({builtinCode, customCode, std::move(inputs), std::move(outputs),
                          optionsType, std::move(options), std::move(customOptions)});
}

// Leaves the recorded specs unchanged, so it can be called again with other inputs and outputs.
// The slot numbers below follow the TensorFlow Lite schema.
std::vector<std::uint8_t> TestModelBuilder::build(std::vector<int> inputs,
                                                  std::vector<int> outputs) const
{
    using W = FlatBufferWriter;
    // Buffer 0 is the empty buffer of every activation.
    std::vector<NodeRef> buffers{W::table()};
    std::vector<NodeRef> tensors;
    for (const TensorSpec& spec : tensors_) {
        auto tensor = W::table();
        W::addChild(tensor, 0, W::int32s(spec.shape));
        W::addInt8(tensor, 1, spec.type);
        std::uint32_t buffer = 0;
        if (!spec.data.empty()) {
            auto data = W::table();
            W::addChild(data, 0, W::bytes(spec.data));
            buffers.push_back(data);
            // The index of the buffer just pushed; the first constant gets 1.
            buffer = std::uint32_t(buffers.size() - 1);
        }
        W::addUInt32(tensor, 2, buffer);
        W::addChild(tensor, 3, W::string(spec.name));
        tensors.push_back(tensor);
    }

    // Operators refer to entries in a shared code table. The custom name is part of the key, so
    // two custom operators with the same builtin code still get separate entries.
    std::map<std::pair<std::int32_t, std::string>, std::uint32_t> codeIndex;
    std::vector<NodeRef> codes;
    std::vector<NodeRef> operators;
    for (const OperatorSpec& spec : operators_) {
        const auto key = std::make_pair(spec.code, spec.customCode);
        if (!codeIndex.count(key)) {
            auto code = W::table();
            // Slot 0 is the older 8-bit code field, capped at 127; slot 3 holds the full code.
            // Code 150 is written as 127 and 150.
            W::addInt8(code, 0, std::int8_t(std::min(spec.code, 127)));
            if (!spec.customCode.empty()) {
                W::addChild(code, 1, W::string(spec.customCode));
            }
            W::addInt32(code, 2, 1);
            W::addInt32(code, 3, spec.code);
            codeIndex[key] = std::uint32_t(codes.size());
            codes.push_back(code);
        }
        auto op = W::table();
        W::addUInt32(op, 0, codeIndex[key]);
        W::addChild(op, 1, W::int32s(spec.inputs));
        W::addChild(op, 2, W::int32s(spec.outputs));
        // The options are a union, stored as a type tag and a table, so both are written or
        // neither.
        if (spec.options) {
            addScalar<std::uint8_t>(op, 3, spec.optionsType);
            W::addChild(op, 4, spec.options);
        }
        if (!spec.customOptions.empty()) {
            W::addChild(op, 5, W::bytes(spec.customOptions));
        }
        operators.push_back(op);
    }

    auto subgraph = W::table();
    W::addChild(subgraph, 0, W::tables(tensors));
    W::addChild(subgraph, 1, W::int32s(inputs));
    W::addChild(subgraph, 2, W::int32s(outputs));
    W::addChild(subgraph, 3, W::tables(operators));
    W::addChild(subgraph, 4, W::string("main"));

    auto model = W::table();
    // 3 is the schema version that belongs to the TFL3 identifier.
    W::addUInt32(model, 0, 3);
    W::addChild(model, 1, W::tables(codes));
    W::addChild(model, 2, W::tables({subgraph}));
    W::addChild(model, 3, W::string("test model"));
    W::addChild(model, 4, W::tables(buffers));
    return W::finish(model, "TFL3");
}

namespace options {

// Width comes before height, as in the schema, whereas the reference conv2d takes height first.
// Padding 0 is SAME and 1 is VALID.
NodeRef convolution(std::int8_t padding, int strideW, int strideH, std::int8_t activation,
                    int dilationW, int dilationH)
{
    auto table = FlatBufferWriter::table();
    FlatBufferWriter::addInt8(table, 0, padding);
    FlatBufferWriter::addInt32(table, 1, strideW);
    FlatBufferWriter::addInt32(table, 2, strideH);
    FlatBufferWriter::addInt8(table, 3, activation);
    FlatBufferWriter::addInt32(table, 4, dilationW);
    FlatBufferWriter::addInt32(table, 5, dilationH);
    return table;
}

// The multiplier takes slot 3 and moves the activation to slot 4, so this table can't stand in for
// convolution's.
NodeRef depthwise(std::int8_t padding, int strideW, int strideH, int multiplier,
                  std::int8_t activation)
{
    auto table = FlatBufferWriter::table();
    FlatBufferWriter::addInt8(table, 0, padding);
    FlatBufferWriter::addInt32(table, 1, strideW);
    FlatBufferWriter::addInt32(table, 2, strideH);
    FlatBufferWriter::addInt32(table, 3, multiplier);
    FlatBufferWriter::addInt8(table, 4, activation);
    return table;
}

// Strides and filter sizes go width first, the reverse of the reference pool's parameters.
NodeRef pooling(std::int8_t padding, int strideW, int strideH, int filterW, int filterH)
{
    auto table = FlatBufferWriter::table();
    FlatBufferWriter::addInt8(table, 0, padding);
    FlatBufferWriter::addInt32(table, 1, strideW);
    FlatBufferWriter::addInt32(table, 2, strideH);
    FlatBufferWriter::addInt32(table, 3, filterW);
    FlatBufferWriter::addInt32(table, 4, filterH);
    return table;
}

NodeRef concatenation(int axis)
{
    auto table = FlatBufferWriter::table();
    FlatBufferWriter::addInt32(table, 0, axis);
    return table;
}

// Fits option tables whose activation is in slot 0, such as those of ADD and MUL.
NodeRef fusedActivation(std::int8_t activation)
{
    auto table = FlatBufferWriter::table();
    FlatBufferWriter::addInt8(table, 0, activation);
    return table;
}

NodeRef resizeBilinear(bool alignCorners, bool halfPixelCenters)
{
    auto table = FlatBufferWriter::table();
    // Slots 0 and 1 are left out, so their vtable entries stay zero and readers see them as
    // absent.
    FlatBufferWriter::addInt8(table, 2, alignCorners ? 1 : 0);
    FlatBufferWriter::addInt8(table, 3, halfPixelCenters ? 1 : 0);
    return table;
}

NodeRef reshape(const std::vector<int>& newShape)
{
    auto table = FlatBufferWriter::table();
    FlatBufferWriter::addChild(table, 0, FlatBufferWriter::int32s(newShape));
    return table;
}

NodeRef reducer(bool keepDims)
{
    auto table = FlatBufferWriter::table();
    // The schema's bool is one byte, so an int8 of 0 or 1 has the right layout.
    FlatBufferWriter::addInt8(table, 0, keepDims ? 1 : 0);
    return table;
}

} // namespace options

} // namespace orvello::vision::testing

/*
 * Reads tables, vectors and strings out of a byte buffer by following offsets, checking each
 * position against the buffer before it is used. root() leads to the first table, whose accessors
 * look a field up in the vtable and return its value, the caller's fallback, or a further table or
 * vector. Tables and vectors hold a pointer to the reader and share its failure flag, so the
 * reader must outlive them. Once the flag is set, tables and vectors come back absent, so a walk
 * started on bad data soon ends.
 */
#include "vision/FlatBufferReader.h"

namespace orvello::vision {

// Layout reminders: a table starts with a signed 32-bit offset back to its
// vtable (vtable = table - offset). A vtable holds its own size and the
// table's size (16 bits each), then one 16-bit offset per field (0: absent).
// Offsets to other objects are unsigned 32-bit and relative to where they are
// stored. A vector is a 32-bit element count followed by the elements.

FlatBufferReader::Table FlatBufferReader::root() const
{
    // The root offset is stored at byte 0, so its relative value is also the absolute position of
    // the table.
    const auto offset = read<std::uint32_t>(0);
    if (failed_) {
        return {};
    }
    return tableAt(offset);
}

std::string FlatBufferReader::identifier() const
{
    // A buffer shorter than 8 bytes gives an empty string here and does not mark the reader as
    // failed.
    if (!contains(4, 4)) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(data_.data() + 4), 4);
}

FlatBufferReader::Table FlatBufferReader::tableAt(std::size_t position) const
{
    const auto back = read<std::int32_t>(position);
    if (failed_) {
        return {};
    }
    // The stored offset is signed, so the vtable may lie on either side: a table at 100 with
    // offset -20 has its vtable at 120. Signed 64-bit arithmetic lets a position before the buffer
    // show up as negative instead of wrapping.
    const std::int64_t vtable = std::int64_t(position) - std::int64_t(back);
    if (vtable < 0 || !contains(std::size_t(vtable), 4)) {
        failed_ = true;
        return {};
    }
    const auto vtableSize = read<std::uint16_t>(std::size_t(vtable));
    const auto tableSize = read<std::uint16_t>(std::size_t(vtable) + 2);
    // Both headers need 4 bytes, and vtable entries are 2 bytes wide, so its size is even. With
    // both ranges checked here, fieldPosition() need only compare against the two sizes.
    if (vtableSize < 4 || (vtableSize & 1) != 0 || !contains(std::size_t(vtable), vtableSize) ||
        tableSize < 4 || !contains(position, tableSize)) {
        failed_ = true;
        return {};
    }
    return Table(this, position, std::size_t(vtable), vtableSize, tableSize);
}

FlatBufferReader::Vector FlatBufferReader::vectorAt(std::size_t position,
                                                    std::size_t elementSize) const
{
    const auto count = read<std::uint32_t>(position);
    if (failed_) {
        return {};
    }
    // The product is formed in 64 bits and compared with the buffer size before it is narrowed, so
    // a huge count cannot pass as a small length.
    const std::uint64_t length = std::uint64_t(count) * elementSize;
    if (length > data_.size() || !contains(position + 4, std::size_t(length))) {
        failed_ = true;
        return {};
    }
    return Vector(this, position + 4, count, elementSize);
}

std::optional<std::size_t> FlatBufferReader::Table::fieldPosition(int field,
                                                                  std::size_t width) const
{
    if (reader_ == nullptr || field < 0) {
        return std::nullopt;
    }
    // Field 0 has its slot at byte 4, field 3 at byte 10. A slot past the vtable's end means the
    // field is absent, which is no failure.
    const std::size_t slot = 4 + 2 * std::size_t(field);
    if (slot + 2 > vtableSize_) {
        return std::nullopt;
    }
    const auto offset = reader_->read<std::uint16_t>(vtable_ + slot);
    if (offset == 0) {
        return std::nullopt;
    }
    // The whole field must fit in the table; a field of 4 bytes at offset 10 needs a table of at
    // least 14.
    if (std::size_t(offset) + width > tableSize_) {
        reader_->failed_ = true;
        return std::nullopt;
    }
    return position_ + offset;
}

std::optional<std::size_t> FlatBufferReader::Table::offsetTarget(int field) const
{
    const auto at = fieldPosition(field, 4);
    if (!at) {
        return std::nullopt;
    }
    const auto offset = reader_->read<std::uint32_t>(*at);
    // Unlike an absent field, a stored zero offset is a failure. The zero-length check admits a
    // target at the very end; the read that follows in tableAt() or vectorAt() then rejects it.
    if (reader_->failed_ || offset == 0 || !reader_->contains(*at + offset, 0)) {
        reader_->failed_ = true;
        return std::nullopt;
    }
    return *at + offset;
}

std::int8_t FlatBufferReader::Table::int8(int field, std::int8_t fallback) const
{
    const auto at = fieldPosition(field, 1);
    return at ? reader_->read<std::int8_t>(*at) : fallback;
}

std::uint8_t FlatBufferReader::Table::uint8(int field, std::uint8_t fallback) const
{
    const auto at = fieldPosition(field, 1);
    return at ? reader_->read<std::uint8_t>(*at) : fallback;
}

std::int32_t FlatBufferReader::Table::int32(int field, std::int32_t fallback) const
{
    const auto at = fieldPosition(field, 4);
    return at ? reader_->read<std::int32_t>(*at) : fallback;
}

std::uint32_t FlatBufferReader::Table::uint32(int field, std::uint32_t fallback) const
{
    const auto at = fieldPosition(field, 4);
    return at ? reader_->read<std::uint32_t>(*at) : fallback;
}

std::uint64_t FlatBufferReader::Table::uint64(int field, std::uint64_t fallback) const
{
    const auto at = fieldPosition(field, 8);
    return at ? reader_->read<std::uint64_t>(*at) : fallback;
}

FlatBufferReader::Table FlatBufferReader::Table::table(int field) const
{
    const auto target = offsetTarget(field);
    return target ? reader_->tableAt(*target) : Table();
}

FlatBufferReader::Vector FlatBufferReader::Table::vector(int field, std::size_t elementSize) const
{
    const auto target = offsetTarget(field);
    return target ? reader_->vectorAt(*target, elementSize) : Vector();
}

std::string FlatBufferReader::Table::string(int field) const
{
    const auto bytes = vector(field, 1).bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::int32_t FlatBufferReader::Vector::int32At(std::uint32_t index) const
{
    // An absent vector yields 0 without failing; a bad index or an element size other than 4 marks
    // the reader as failed.
    if (reader_ == nullptr || index >= count_ || elementSize_ != 4) {
        if (reader_ != nullptr) {
            reader_->failed_ = true;
        }
        return 0;
    }
    return reader_->read<std::int32_t>(position_ + 4 * std::size_t(index));
}

std::uint32_t FlatBufferReader::Vector::uint32At(std::uint32_t index) const
{
    return std::uint32_t(int32At(index));
}

FlatBufferReader::Table FlatBufferReader::Vector::tableAt(std::uint32_t index) const
{
    if (reader_ == nullptr) {
        return {};
    }
    // Each element's offset counts from that element's own position, not from the start of the
    // vector.
    const std::size_t at = position_ + 4 * std::size_t(index);
    const auto offset = uint32At(index);
    if (reader_->failed_ || offset == 0 || !reader_->contains(at + offset, 0)) {
        reader_->failed_ = true;
        return {};
    }
    return reader_->tableAt(at + offset);
}

std::span<const std::uint8_t> FlatBufferReader::Vector::bytes() const
{
    if (reader_ == nullptr) {
        return {};
    }
    // vectorAt() has already checked this range. The span points into the caller's buffer, so it
    // must not outlive it.
    return reader_->data_.subspan(position_, std::size_t(count_) * elementSize_);
}

} // namespace orvello::vision

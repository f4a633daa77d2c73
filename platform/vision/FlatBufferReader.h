#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace orvello::vision {

// Bounds-checked reading of a FlatBuffers buffer. Every access checks that
// the bytes it touches lie inside the buffer; a failed check marks the
// reader as failed (sticky) and yields a default value, so a parser can read
// a whole structure and test ok() once at the end. No access ever reads
// outside the buffer, whatever its content.
//
// Not thread-safe (the failure flag is mutable); use one reader per thread.
class FlatBufferReader {
public:
    class Table;

    // A vector's element count and the position of its first element.
    class Vector {
    public:
        Vector() = default;
        std::uint32_t size() const { return count_; }
        bool isPresent() const { return reader_ != nullptr; }

        std::int32_t int32At(std::uint32_t index) const;
        std::uint32_t uint32At(std::uint32_t index) const;
        // The table an element of a vector of tables points to.
        Table tableAt(std::uint32_t index) const;
        // The raw bytes of a vector of bytes (or of any element size).
        std::span<const std::uint8_t> bytes() const;

    private:
        friend class FlatBufferReader;
        Vector(const FlatBufferReader* reader, std::size_t position, std::uint32_t count,
               std::size_t elementSize)
            : reader_(reader), position_(position), count_(count), elementSize_(elementSize)
        {
        }
        const FlatBufferReader* reader_ = nullptr;
        std::size_t position_ = 0;
        std::uint32_t count_ = 0;
        std::size_t elementSize_ = 1;
    };

    // A table with a validated vtable. Absent fields give their default.
    class Table {
    public:
        Table() = default;
        bool isPresent() const { return reader_ != nullptr; }

        std::int8_t int8(int field, std::int8_t fallback) const;
        std::uint8_t uint8(int field, std::uint8_t fallback) const;
        std::int32_t int32(int field, std::int32_t fallback) const;
        std::uint32_t uint32(int field, std::uint32_t fallback) const;
        std::uint64_t uint64(int field, std::uint64_t fallback) const;
        bool boolean(int field, bool fallback) const { return uint8(field, fallback ? 1 : 0) != 0; }

        Table table(int field) const;
        Vector vector(int field, std::size_t elementSize) const;
        std::string string(int field) const;

    private:
        friend class FlatBufferReader;
        Table(const FlatBufferReader* reader, std::size_t position, std::size_t vtable,
              std::uint16_t vtableSize, std::uint16_t tableSize)
            : reader_(reader), position_(position), vtable_(vtable), vtableSize_(vtableSize),
              tableSize_(tableSize)
        {
        }
        // Position of a field of `width` bytes, or nothing when absent.
        std::optional<std::size_t> fieldPosition(int field, std::size_t width) const;
        // Target of the offset stored in a field, or nothing when absent.
        std::optional<std::size_t> offsetTarget(int field) const;

        const FlatBufferReader* reader_ = nullptr;
        std::size_t position_ = 0;
        std::size_t vtable_ = 0;
        std::uint16_t vtableSize_ = 0;
        std::uint16_t tableSize_ = 0;
    };

    explicit FlatBufferReader(std::span<const std::uint8_t> data) : data_(data) {}

    // The root table; a failed reader if the buffer is too small for one.
    Table root() const;
    // The four bytes after the root offset (the file identifier).
    std::string identifier() const;

    bool ok() const { return !failed_; }
    std::size_t size() const { return data_.size(); }

private:
    template <typename T> T read(std::size_t position) const
    {
        T value{};
        if (!contains(position, sizeof(T))) {
            failed_ = true;
            return value;
        }
        std::memcpy(&value, data_.data() + position, sizeof(T));
        return value;
    }
    bool contains(std::size_t position, std::size_t length) const
    {
        return position <= data_.size() && length <= data_.size() - position;
    }
    Table tableAt(std::size_t position) const;
    Vector vectorAt(std::size_t position, std::size_t elementSize) const;

    std::span<const std::uint8_t> data_;
    mutable bool failed_ = false;
};

} // namespace orvello::vision

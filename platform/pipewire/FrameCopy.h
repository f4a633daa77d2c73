#pragma once

#include <cstddef>
#include <cstdint>

namespace orvello::pipewire {

// Copies `rows` rows of `rowBytes` bytes between images of the given strides.
// The destination goes to another process and is not read here: where it is
// 16-byte aligned the copy uses streaming stores, which do not first read the
// destination into the cache (a third less memory traffic for a 1080p frame).
void copyFrameRows(std::uint8_t* destination, std::size_t destinationStride,
                   const std::uint8_t* source, std::size_t sourceStride, std::size_t rowBytes,
                   std::size_t rows);

} // namespace orvello::pipewire

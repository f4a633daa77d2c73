/*
 * Copies picture rows with SSE2 streaming stores where a row starts on a 16-byte boundary, and
 * with memcpy elsewhere. The choice is made per copyRow() call, so a destination stride that is no
 * multiple of 16 can mix both ways within one image.
 */
#include "pipewire/FrameCopy.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvello::pipewire {
namespace {

void copyRow(std::uint8_t* destination, const std::uint8_t* source, std::size_t bytes)
{
#if defined(__SSE2__)
    // A streaming store faults on an unaligned address, so only the destination is tested; the
    // source is read with unaligned loads.
    if ((reinterpret_cast<std::uintptr_t>(destination) & 15) == 0) {
        auto* out = reinterpret_cast<__m128i*>(destination);
        const auto* in = reinterpret_cast<const __m128i*>(source);
        const std::size_t blocks = bytes / 64;
        for (std::size_t i = 0; i < blocks; ++i, out += 4, in += 4) {
            const __m128i a = _mm_loadu_si128(in);
            const __m128i b = _mm_loadu_si128(in + 1);
            const __m128i c = _mm_loadu_si128(in + 2);
            const __m128i d = _mm_loadu_si128(in + 3);
            _mm_stream_si128(out, a);
            _mm_stream_si128(out + 1, b);
            _mm_stream_si128(out + 2, c);
            _mm_stream_si128(out + 3, d);
        }
        const std::size_t done = blocks * 64;
        // The tail below 64 bytes: a 100-byte row streams one block and copies 36 bytes here.
        std::memcpy(destination + done, source + done, bytes - done);
        return;
    }
#endif
    std::memcpy(destination, source, bytes);
}

} // namespace

void copyFrameRows(std::uint8_t* destination, std::size_t destinationStride,
                   const std::uint8_t* source, std::size_t sourceStride, std::size_t rowBytes,
                   std::size_t rows)
{
    // Without padding on either side the rows are contiguous: 1080 rows of 7680 bytes become one
    // copy of 8294400.
    if (destinationStride == rowBytes && sourceStride == rowBytes) {
        copyRow(destination, source, rowBytes * rows);
    } else {
        for (std::size_t row = 0; row < rows; ++row) {
            copyRow(destination + row * destinationStride, source + row * sourceStride, rowBytes);
        }
    }
#if defined(__SSE2__)
    // Streaming stores are weakly ordered: make them visible before the
    // buffer is handed on.
    _mm_sfence();
#endif
}

} // namespace orvello::pipewire

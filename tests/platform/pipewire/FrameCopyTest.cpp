/*
 * Runs a row-wise frame copy over combinations of stride and destination alignment, then compares
 * each row's bytes, padding included, with the source pattern or the filler value.
 */
#include "pipewire/FrameCopy.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

using orvello::pipewire::copyFrameRows;

TEST(FrameCopyTest, CopiesEveryRowAndLeavesThePaddingAlone)
{
    struct Case {
        const char* name;
        std::size_t rowBytes;
        std::size_t rows;
        std::size_t sourceStride;
        std::size_t destinationStride;
        std::size_t destinationOffset; // from a 64-byte boundary
    };
    const Case cases[] = {
        {"1080p rows, both packed", 1920 * 4, 6, 1920 * 4, 1920 * 4, 0},
        {"padded source", 1920 * 4, 5, 1920 * 4 + 256, 1920 * 4, 0},
        {"padded destination", 1920 * 4, 5, 1920 * 4, 1920 * 4 + 64, 0},
        {"row not a multiple of 64 bytes", 100 * 4, 7, 100 * 4, 100 * 4 + 16, 0},
        {"unaligned destination", 64 * 4, 4, 64 * 4, 64 * 4, 3},
        {"16-byte but not 64-byte aligned destination", 130 * 4, 3, 130 * 4, 130 * 4 + 48, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> source(c.sourceStride * c.rows);
        for (std::size_t i = 0; i < source.size(); ++i) {
            // i * 131 alone repeats every 256 bytes, and a stride of 7680 is exactly 30 such
            // periods, so mixed-up rows would look alike. With i / 7 added, row 1 of the packed
            // 1080p case starts with 73 where row 0 starts with 0.
            source[i] = std::uint8_t(i * 131 + i / 7);
        }
        std::vector<std::uint8_t> storage(c.destinationStride * c.rows + 128, 0xEE);
        const auto base = reinterpret_cast<std::uintptr_t>(storage.data());
        // With base % 64 at 48 this skips 16 bytes; the outer % 64 makes the skip 0 instead of 64
        // for an aligned base. Skip and offset come to at most 63 + 16 bytes, within the 128 spare
        // ones.
        std::uint8_t* destination = storage.data() + ((64 - base % 64) % 64) + c.destinationOffset;

        copyFrameRows(destination, c.destinationStride, source.data(), c.sourceStride, c.rowBytes,
                      c.rows);

        for (std::size_t row = 0; row < c.rows; ++row) {
            for (std::size_t x = 0; x < c.destinationStride; ++x) {
                const std::uint8_t got = destination[row * c.destinationStride + x];
                const std::uint8_t want =
                    x < c.rowBytes ? source[row * c.sourceStride + x] : std::uint8_t(0xEE);
                ASSERT_EQ(got, want) << "row " << row << ", byte " << x;
            }
        }
    }
}

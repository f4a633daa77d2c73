#include "imaging/detail/PixelKernels.h"
#include "imaging/detail/PixelKernelsAvx2.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace orvello::imaging::detail {
namespace {

// Rows of every length from 1 to 41 pixels cover the wide loops and their
// remainders; weights include both ends, 0 and 256.
constexpr int kLongestRow = 41;

struct Row {
    std::vector<std::uint8_t> source;
    HorizontalTaps taps;
};

Row randomRow(int pixels, std::mt19937& random)
{
    const int sourcePixels = pixels + 3;
    Row row;
    row.source.resize(std::size_t(sourcePixels) * 4);
    for (std::uint8_t& byte : row.source) {
        byte = std::uint8_t(random() & 0xFF);
    }
    for (int j = 0; j < pixels; ++j) {
        const auto index = std::int32_t(random() % unsigned(sourcePixels - 1));
        const int pick = int(random() % 10);
        const auto weight = std::uint16_t(pick == 0 ? 0 : pick == 1 ? 256 : random() % 257);
        row.taps.index.push_back(index);
        row.taps.weight.push_back(weight);
        for (int lane = 0; lane < 4; ++lane) {
            row.taps.laneWeights.push_back(std::uint16_t(256 - weight));
        }
        for (int lane = 0; lane < 4; ++lane) {
            row.taps.laneWeights.push_back(weight);
        }
    }
    return row;
}

std::vector<std::uint8_t> expectedHorizontal(const Row& row, int pixels)
{
    std::vector<std::uint8_t> out(std::size_t(pixels) * 4);
    for (int j = 0; j < pixels; ++j) {
        const std::uint8_t* p = row.source.data() + 4 * row.taps.index[std::size_t(j)];
        const unsigned w = row.taps.weight[std::size_t(j)];
        for (int c = 0; c < 4; ++c) {
            out[std::size_t(4 * j + c)] =
                std::uint8_t((p[c] * (256 - w) + p[c + 4] * w + 128) >> 8);
        }
    }
    return out;
}

TEST(ResamplingKernelsTest, HorizontalPassGivesTheBilinearFormulaOnEveryPath)
{
    std::mt19937 random(7);
    for (int pixels = 1; pixels <= kLongestRow; ++pixels) {
        SCOPED_TRACE(pixels);
        const Row row = randomRow(pixels, random);
        const std::vector<std::uint8_t> expected = expectedHorizontal(row, pixels);
        std::vector<std::uint8_t> out(expected.size() + 16, 0xAB);
        resampleRowHorizontally(row.source.data(), out.data(), pixels, 4, row.taps);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + long(expected.size())),
                  expected);
        // Nothing is written past the row.
        EXPECT_EQ(out[expected.size()], 0xAB);
        if (hasAvx2()) {
            std::vector<std::uint8_t> wide(expected.size() + 16, 0xAB);
            resampleRowHorizontallyAvx2(row.source.data(), wide.data(), pixels,
                                        row.taps.index.data(), row.taps.weight.data(),
                                        row.taps.laneWeights.data());
            EXPECT_EQ(wide, out);
        }
    }
}

TEST(ResamplingKernelsTest, VerticalPassGivesTheBilinearFormulaOnEveryPath)
{
    std::mt19937 random(11);
    for (const int weight : {0, 1, 77, 128, 255, 256}) {
        for (int bytes = 1; bytes <= 4 * kLongestRow; bytes += 3) {
            SCOPED_TRACE(testing::Message() << "weight " << weight << ", " << bytes << " bytes");
            std::vector<std::uint8_t> a(static_cast<std::size_t>(bytes)), b(a.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                a[i] = std::uint8_t(random() & 0xFF);
                b[i] = std::uint8_t(random() & 0xFF);
            }
            std::vector<std::uint8_t> expected(a.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                expected[i] = std::uint8_t((a[i] * (256 - weight) + b[i] * weight + 128) >> 8);
            }
            // Streaming stores need a 32-byte aligned row; the misaligned
            // one takes the plain stores.
            for (const bool isStreaming : {false, true}) {
                for (const std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
                    SCOPED_TRACE(testing::Message()
                                 << (isStreaming ? "streaming" : "plain") << ", offset " << offset);
                    std::vector<std::uint8_t> storage(a.size() + 96, 0xAB);
                    const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
                    std::uint8_t* out = storage.data() + (32 - address % 32) % 32 + offset;
                    blendRowsVertically(a.data(), b.data(), weight, out, bytes, isStreaming);
                    finishStreamingStores();
                    EXPECT_EQ(std::vector<std::uint8_t>(out, out + bytes), expected);
                    EXPECT_EQ(out[bytes], 0xAB);
                    if (hasAvx2()) {
                        std::fill(out, out + bytes, std::uint8_t{0});
                        blendRowsVerticallyAvx2(a.data(), b.data(), weight, out, bytes,
                                                isStreaming);
                        finishStreamingAvx2();
                        EXPECT_EQ(std::vector<std::uint8_t>(out, out + bytes), expected);
                        EXPECT_EQ(out[bytes], 0xAB);
                    }
                    std::fill(out, out + bytes, std::uint8_t{0});
                    copyRow(a.data(), out, bytes, isStreaming);
                    finishStreamingStores();
                    EXPECT_EQ(std::vector<std::uint8_t>(out, out + bytes), a);
                    EXPECT_EQ(out[bytes], 0xAB);
                }
            }
        }
    }
}

} // namespace
} // namespace orvello::imaging::detail

#include "imaging/detail/PixelKernels.h"
#include "imaging/detail/PixelKernelsAvx2.h"

#include <algorithm>
#include <cmath>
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

// Makes a source row three pixels longer than the output, with taps that point anywhere in it, in
// no order and possibly repeated.
Row randomRow(int pixels, std::mt19937& random)
{
    const int sourcePixels = pixels + 3;
    Row row;
    row.source.resize(std::size_t(sourcePixels) * 4);
    for (std::uint8_t& byte : row.source) {
        byte = std::uint8_t(random() & 0xFF);
    }
    for (int j = 0; j < pixels; ++j) {
        // A tap reads the pixel at index and the one after it, so the last source pixel is never a
        // start. For a one-pixel output the source has 4 pixels, index is 0 to 2 and the furthest
        // read is pixel 3.
        const auto index = std::int32_t(random() % unsigned(sourcePixels - 1));
        const int pick = int(random() % 10);
        // About one tap in ten gets each end weight, which an even draw from 0 to 256 would rarely
        // give. 256 does not fit in a byte, hence the 16-bit weights.
        const auto weight = std::uint16_t(pick == 0 ? 0 : pick == 1 ? 256 : random() % 257);
        row.taps.index.push_back(index);
        row.taps.weight.push_back(weight);
        // The same weight spread over eight lanes: four for the left pixel's channels, then four
        // for the right pixel's. Weight 64 gives 192 four times, then 64 four times. The order
        // must match two neighbouring pixels in memory.
        for (int lane = 0; lane < 4; ++lane) {
            row.taps.laneWeights.push_back(std::uint16_t(256 - weight));
        }
        for (int lane = 0; lane < 4; ++lane) {
            row.taps.laneWeights.push_back(weight);
        }
    }
    return row;
}

// The reference blend of two neighbouring pixels. Adding 128 before the shift rounds to nearest:
// levels 10 and 20 with weight 64 give (1920 + 1280 + 128) >> 8 = 13, where the exact value is
// 12.5.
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

// The taps of a scaled row: output pixel j reads source pixel
// floor(origin + j · step) and the next, mirrored for a negative step.
Row scaledRow(int pixels, double step, std::mt19937& random)
{
    Row row = randomRow(pixels, random);
    const int sourcePixels = int(row.source.size() / 4);
    const double origin = step < 0 ? sourcePixels - 2 : 0;
    for (int j = 0; j < pixels; ++j) {
        row.taps.index[std::size_t(j)] =
            std::clamp(int(std::floor(origin + j * step)), 0, sourcePixels - 2);
    }
    return row;
}

void expectHorizontalPass(Row row, int pixels)
{
    const std::vector<std::uint8_t> expected = expectedHorizontal(row, pixels);
    for (const bool hasWindows : {false, true}) {
        SCOPED_TRACE(hasWindows ? "windows" : "taps one by one");
        if (hasWindows) {
            addWindows(row.taps, int(row.source.size() / 4));
        }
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
                                        row.taps.laneWeights.data(),
                                        hasWindows ? row.taps.windowStart.data() : nullptr,
                                        hasWindows ? row.taps.windowTaps.data() : nullptr);
            EXPECT_EQ(wide, out);
        }
    }
}

TEST(ResamplingKernelsTest, HorizontalPassGivesTheBilinearFormulaOnEveryPath)
{
    std::mt19937 random(7);
    for (int pixels = 1; pixels <= kLongestRow; ++pixels) {
        SCOPED_TRACE(pixels);
        expectHorizontalPass(randomRow(pixels, random), pixels);
    }
}

// Enlarged, reduced and mirrored rows: windows serve the groups whose taps
// lie close together, and the last groups of a row, whose window would run
// past it, read tap by tap.
TEST(ResamplingKernelsTest, HorizontalPassOfScaledRowsGivesTheBilinearFormula)
{
    std::mt19937 random(13);
    for (const double step : {0.625, 1.0, 1.9, 2.5, -0.625, -1.0}) {
        for (const int pixels : {4, 9, 16, 37, kLongestRow}) {
            SCOPED_TRACE(testing::Message() << "step " << step << ", " << pixels << " pixels");
            expectHorizontalPass(scaledRow(pixels, step, random), pixels);
        }
    }
}

TEST(ResamplingKernelsTest, VerticalPassGivesTheBilinearFormulaOnEveryPath)
{
    std::mt19937 random(11);
    for (const int weight : {0, 1, 77, 128, 255, 256}) {
        // The vertical pass treats a row as bytes, not pixels, so steps of 3 also reach lengths
        // that end inside a pixel.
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
                    // Moves up to the next 32-byte boundary, by nothing if already on one, then by
                    // the offset. That takes at most 32 of the 96 spare bytes, leaving room behind
                    // the row for the guard byte.
                    std::uint8_t* out = storage.data() + (32 - address % 32) % 32 + offset;
                    blendRowsVertically(a.data(), b.data(), weight, out, bytes, isStreaming);
                    finishStreamingStores();
                    EXPECT_EQ(std::vector<std::uint8_t>(out, out + bytes), expected);
                    EXPECT_EQ(out[bytes], 0xAB);
                    if (hasAvx2()) {
                        // Clears the previous result, otherwise a kernel that wrote nothing would
                        // still pass.
                        std::fill(out, out + bytes, std::uint8_t{0});
                        blendRowsVerticallyAvx2(a.data(), b.data(), weight, out, bytes,
                                                isStreaming);
                        finishStreamingAvx2();
                        EXPECT_EQ(std::vector<std::uint8_t>(out, out + bytes), expected);
                        EXPECT_EQ(out[bytes], 0xAB);
                    }
                    // Needed here as well: with weight 0 the blend already equals row a, the very
                    // result the copy should give.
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

namespace orvello::imaging::detail {
namespace {

// Colour filters, every path: a level off by at most one from the exact
// arithmetic (the vector paths take the hardware's square root estimate),
// never above alpha, and alpha kept.
TEST(ColorKernelsTest, ColourFiltersGiveTheExactLevelsWithinOne)
{
    // Matrix rows and columns run red, green, blue. These values leave the 0 to 1 range on
    // purpose: white gives red of at least 1.3, and pure red pulls blue down to -0.2.
    ColorStage gain; // encoded values: a colour matrix with an offset
    gain.matrix[0][0] = 1.2f;
    gain.matrix[0][1] = 0.1f;
    gain.matrix[1][1] = 0.9f;
    gain.matrix[2][0] = -0.2f;
    gain.matrix[2][2] = 1.1f;
    gain.offset[1] = 0.05f;
    ColorStage warm; // linear light
    warm.isLinear = true;
    warm.matrix[0][0] = 1.15f;
    warm.matrix[2][2] = 0.8f;
    const std::vector<std::vector<ColorStage>> chains = {{gain}, {warm}, {gain, warm}};

    std::mt19937 random(5);
    for (const auto& stages : chains) {
        // Lengths below, at and just past multiples of eight, the group size of the AVX2 path.
        for (const int pixels : {1, 7, 8, 9, 16, 23, 40}) {
            SCOPED_TRACE(testing::Message() << stages.size() << " stages, " << pixels << " pixels");
            std::vector<std::uint8_t> in(std::size_t(pixels) * 4);
            for (std::uint8_t& byte : in) {
                byte = std::uint8_t(random() & 0xFF);
            }
            std::vector<std::uint8_t> expected(in.size());
            for (int x = 0; x < pixels; ++x) {
                const std::uint8_t* p = in.data() + 4 * x;
                // Pixels are stored blue first, so the order is reversed here and turned back by
                // v[2 - c] below.
                double v[3] = {p[2] / 255.0, p[1] / 255.0, p[0] / 255.0};
                for (const ColorStage& stage : stages) {
                    double w[3];
                    for (int i = 0; i < 3; ++i) {
                        if (stage.isLinear) {
                            // Clamped before squaring, since a negative value left by an earlier
                            // stage would turn positive: -0.2 would become 0.04.
                            w[i] = std::clamp(v[i], 0.0, 1.0);
                            w[i] *= w[i];
                        } else {
                            w[i] = v[i];
                        }
                    }
                    for (int i = 0; i < 3; ++i) {
                        v[i] = stage.matrix[i][0] * w[0] + stage.matrix[i][1] * w[1] +
                               stage.matrix[i][2] * w[2] + stage.offset[i];
                        if (stage.isLinear) {
                            v[i] = std::sqrt(std::max(v[i], 0.0));
                        }
                    }
                }
                for (int c = 0; c < 3; ++c) {
                    const double level = std::round(std::clamp(v[2 - c], 0.0, 1.0) * 255);
                    // Colour is capped at the pixel's alpha: level 180 with alpha 100 becomes 100.
                    // The random input may itself hold colours above alpha.
                    expected[std::size_t(4 * x + c)] = std::uint8_t(std::min<double>(level, p[3]));
                }
                expected[std::size_t(4 * x + 3)] = p[3];
            }
            const auto check = [&](const std::vector<std::uint8_t>& out) {
                for (std::size_t i = 0; i < out.size(); ++i) {
                    EXPECT_LE(std::abs(int(out[i]) - int(expected[i])), 1) << "byte " << i;
                    EXPECT_LE(out[i], in[i / 4 * 4 + 3]) << "byte " << i;
                }
            };
            std::vector<std::uint8_t> out(in.size());
            colorRow(in.data(), out.data(), pixels, stages);
            check(out);
            if (hasAvx2()) {
                std::vector<std::uint8_t> wide(in.size());
                const int done =
                    colorRowAvx2(in.data(), wide.data(), pixels, stages.data(), int(stages.size()));
                // The AVX2 path does whole groups of eight and returns how many pixels it did: 16
                // of 23, none of 7. The rest is filled from the checked general result so that the
                // whole row can be compared.
                EXPECT_EQ(done, pixels / 8 * 8);
                std::copy(out.begin() + 4 * done, out.end(), wide.begin() + 4 * done);
                check(wide);
            }
        }
    }
}

} // namespace
} // namespace orvello::imaging::detail

namespace orvello::imaging::detail {
namespace {

// Blending with a mask, every path and in place: the rounded formula, with
// masks of both ends, 0 and 255.
TEST(BlendKernelsTest, BlendGivesTheRoundedFormulaOnEveryPath)
{
    std::mt19937 random(3);
    for (const int channels : {1, 4}) {
        for (int pixels = 1; pixels <= 2 * kLongestRow; ++pixels) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << pixels << " pixels");
            const std::size_t bytes = std::size_t(pixels) * std::size_t(channels);
            std::vector<std::uint8_t> in(bytes), background(bytes),
                mask(static_cast<std::size_t>(pixels));
            for (std::size_t i = 0; i < bytes; ++i) {
                in[i] = std::uint8_t(random() & 0xFF);
                background[i] = std::uint8_t(random() & 0xFF);
            }
            for (std::uint8_t& level : mask) {
                const int pick = int(random() % 8);
                level = std::uint8_t(pick == 0 ? 0 : pick == 1 ? 255 : random() & 0xFF);
            }
            std::vector<std::uint8_t> expected(bytes);
            for (std::size_t i = 0; i < bytes; ++i) {
                const unsigned m = mask[i / std::size_t(channels)];
                expected[i] = std::uint8_t(
                    std::lround((in[i] * m + background[i] * (255.0 - m)) / 255.0 + 1e-9));
            }
            std::vector<std::uint8_t> out(bytes + 16, 0xAB);
            blendRow(in.data(), background.data(), mask.data(), out.data(), pixels, channels);
            EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + long(bytes)), expected);
            EXPECT_EQ(out[bytes], 0xAB);
            std::vector<std::uint8_t> inPlace = background;
            blendRow(in.data(), inPlace.data(), mask.data(), inPlace.data(), pixels, channels);
            EXPECT_EQ(inPlace, expected);
            if (hasAvx2()) {
                std::vector<std::uint8_t> wide(bytes + 16, 0xAB);
                const int done = blendRowAvx2(in.data(), background.data(), mask.data(),
                                              wide.data(), pixels, channels);
                EXPECT_EQ(done, channels == 4 ? pixels / 8 * 8 : pixels / 32 * 32);
                const long doneBytes = long(done) * channels;
                EXPECT_EQ(
                    std::vector<std::uint8_t>(wide.begin(), wide.begin() + doneBytes),
                    std::vector<std::uint8_t>(expected.begin(), expected.begin() + doneBytes));
                EXPECT_EQ(wide[std::size_t(doneBytes)], 0xAB);
            }
        }
    }
}

} // namespace
} // namespace orvello::imaging::detail

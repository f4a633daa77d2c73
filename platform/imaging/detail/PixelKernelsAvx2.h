#pragma once

#include "imaging/detail/PixelKernels.h"

#include <cstdint>

namespace orvello::imaging::detail {

// The inner loops of PixelKernels again, 32 bytes at a time, for
// processors with AVX2. They give exactly the bytes of the portable loops.
// They are compiled for AVX2 alone: call them only when hasAvx2() is true.
bool hasAvx2();

// Four channels; the arrays are those of HorizontalTaps, the windows may be
// null (every tap is then read on its own).
void resampleRowHorizontallyAvx2(const std::uint8_t* source, std::uint8_t* out, int pixels,
                                 const std::int32_t* index, const std::uint16_t* weight,
                                 const std::uint16_t* laneWeights,
                                 const std::int32_t* windowStart = nullptr,
                                 const std::uint8_t* windowTaps = nullptr);

// Streaming stores (past the caches) where `out` is 32-byte aligned; the
// thread must call finishStreamingAvx2() before others read what it wrote.
void blendRowsVerticallyAvx2(const std::uint8_t* a, const std::uint8_t* b, int weight,
                             std::uint8_t* out, int bytes, bool isStreaming);
void copyRowAvx2(const std::uint8_t* source, std::uint8_t* out, int bytes, bool isStreaming);
void finishStreamingAvx2();

// blendRow for one or four channels, eight BGRA or 32 grey pixels at a time:
// returns how many leading pixels it did, the rest are the caller's. `out`
// may be `background`.
int blendRowAvx2(const std::uint8_t* in, const std::uint8_t* background, const std::uint8_t* mask,
                 std::uint8_t* out, int pixels, int channels);

// Colour filters on BGRA pixels, eight at a time: returns how many leading
// pixels it did (a multiple of eight; none for more than
// kMostColorStagesAvx2 stages), the rest are the caller's.
constexpr int kMostColorStagesAvx2 = 8;
int colorRowAvx2(const std::uint8_t* in, std::uint8_t* out, int pixels, const ColorStage* stages,
                 int stageCount);

} // namespace orvello::imaging::detail

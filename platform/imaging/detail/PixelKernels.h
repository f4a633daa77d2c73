#pragma once

#include <cstdint>
#include <vector>

namespace orvello::imaging::detail {

// The inner loops of rendering, one row at a time, vectorised with OpenCV's
// universal intrinsics where the CPU has them. All of them are reentrant.

// out = (in · m + background · (255 − m)) / 255 per channel, rounded;
// `channels` is 1 or 4, the mask has one byte per pixel. `out` may be
// `background`.
void blendRow(const std::uint8_t* in, const std::uint8_t* background, const std::uint8_t* mask,
              std::uint8_t* out, int pixels, int channels);

// One colour filter as an affine map on (R, G, B): out = matrix · v + offset,
// either on encoded values (0..1) or on linear light, for which the values
// are squared before and square-rooted after (close to the sRGB transfer
// for the gentle adjustments made here). Values are limited to 0..1 between
// filters.
struct ColorStage {
    bool isLinear = false;
    float matrix[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    float offset[3] = {0, 0, 0};
};

// Applies the stages in order to BGRA pixels; colour channels end at most
// at alpha, alpha is kept. `out` may be `in`.
void colorRow(const std::uint8_t* in, std::uint8_t* out, int pixels,
              const std::vector<ColorStage>& stages);

// Horizontal bilinear resampling of one row: output pixel j is
// (p[index[j]] · (256 − weight[j]) + p[index[j] + 1] · weight[j]) / 256.
// Every index + 1 lies inside the row. For four channels `weights` holds,
// per output pixel, eight 16-bit lanes (four of 256 − w, four of w).
//
// For four channels the taps may also be read through windows: per group of
// four output pixels, the first of eight consecutive source pixels that hold
// all eight taps of the group (-1 when they do not fit in eight, or the
// eight would run past the row), and per tap its pixel in the window (left,
// right, per output pixel). addWindows() fills them; without them every tap
// is read on its own.
struct HorizontalTaps {
    std::vector<std::int32_t> index;
    std::vector<std::uint16_t> weight;      // one per pixel
    std::vector<std::uint16_t> laneWeights; // eight per pixel (four channels)
    std::vector<std::int32_t> windowStart;  // one per group of four pixels
    std::vector<std::uint8_t> windowTaps;   // eight per group
};
// Fills the windows of taps over a source row of `sourcePixels` pixels.
void addWindows(HorizontalTaps& taps, int sourcePixels);
void resampleRowHorizontally(const std::uint8_t* source, std::uint8_t* out, int pixels,
                             int channels, const HorizontalTaps& taps);

// out = (a · (256 − w) + b · w) / 256, rounded, over `bytes` bytes.
// `isStreaming` asks for stores that go past the caches, for output nobody
// on this core reads soon (a whole output frame); the writing thread then
// calls finishStreamingStores() before the output is handed on. Where the
// processor or the alignment does not allow it, the stores are plain.
void blendRowsVertically(const std::uint8_t* a, const std::uint8_t* b, int weight,
                         std::uint8_t* out, int bytes, bool isStreaming = false);
// Copies `bytes` bytes, streaming as above.
void copyRow(const std::uint8_t* source, std::uint8_t* out, int bytes, bool isStreaming);
void finishStreamingStores();

} // namespace orvello::imaging::detail

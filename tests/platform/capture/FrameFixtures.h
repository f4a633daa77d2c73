#pragma once

#include "media/PixelBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvello::capture::testing {

// An RGB picture, three bytes per pixel, top row first.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// The reference picture of the recorded frames (astronaut-160x120.ppm).
RgbImage readReferenceImage();

// BT.601 limited range to RGB, straight from the formula: what a camera's
// YUV means, independent of any conversion library.
void yuvToRgb(int y, int u, int v, std::uint8_t* rgb);

// YUYV or NV12 bytes to RGB through yuvToRgb.
RgbImage referenceFromYuyv(const std::vector<std::uint8_t>& yuyv, int width, int height,
                           int bytesPerLine);
RgbImage referenceFromNv12(const std::vector<std::uint8_t>& nv12, int width, int height);

// Comparison of a BGRA buffer with an RGB picture of the same size.
struct Difference {
    int maximum = 0;
    double mean = 0;
    double psnr = 0;      // dB over all three channels
    bool isOpaque = true; // every alpha byte 255
};
Difference compare(const media::PixelBuffer& bgra, const RgbImage& expected);

// The JPEG without its Huffman table segments, as many UVC cameras send
// frames (the decoder must fall back to the standard tables).
std::vector<std::uint8_t> stripHuffmanTables(const std::vector<std::uint8_t>& jpeg);

} // namespace orvello::capture::testing

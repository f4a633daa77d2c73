#pragma once

#include <opencv2/core/mat.hpp>

namespace orvello::imaging::detail {

// Pixel memory for tiles. Rendering a frame needs several frame-sized
// buffers that die at the end of the frame; handing them back to the C
// library makes it return the pages to the kernel and fault them in again on
// the next frame, which costs more than the pixel work. Large buffers are
// therefore kept for reuse (a few, bounded in total) and handed out again for
// requests of about the same size.
//
// Thread-safe.
cv::MatAllocator* tileAllocator();

// A new matrix of the given size and type from tileAllocator(); contents
// undefined.
cv::Mat newTile(int rows, int columns, int type);

} // namespace orvello::imaging::detail

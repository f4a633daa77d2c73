#pragma once

#include <cstdint>
#include <opencv2/core/mat.hpp>

namespace orvello::imaging {

// An 8-bit bitmap in memory order: row 0 is the top row. Either four
// channels in the order B, G, R, A (alpha premultiplied), or one grey
// channel. The preview image of a frame is one of these; the application
// turns it into whatever its toolkit shows.
//
// A Bitmap shares its pixels on copy (like cv::Mat); an Image made from a
// bitmap reads the same pixels when it is rendered, so a bitmap handed to an
// Image is not written afterwards. Not thread-safe for writing; reading a
// bitmap nobody writes is safe from any thread.
class Bitmap {
public:
    enum class Format { BGRA, Gray };

    Bitmap() = default;
    // A bitmap of the given size with every byte 0.
    Bitmap(int width, int height, Format format = Format::BGRA);
    // Adopts (shares) an 8-bit matrix of one or four channels; any other
    // matrix gives an empty bitmap.
    explicit Bitmap(cv::Mat pixels);

    bool isEmpty() const { return pixels_.empty(); }
    int width() const { return pixels_.cols; }
    int height() const { return pixels_.rows; }
    Format format() const { return pixels_.channels() == 1 ? Format::Gray : Format::BGRA; }
    std::size_t bytesPerRow() const { return pixels_.step[0]; }

    const std::uint8_t* data() const { return pixels_.data; }
    std::uint8_t* data() { return pixels_.data; }
    const std::uint8_t* row(int y) const { return pixels_.ptr<std::uint8_t>(y); }
    std::uint8_t* row(int y) { return pixels_.ptr<std::uint8_t>(y); }

    const cv::Mat& mat() const { return pixels_; }

    // A deep copy that owns its pixels.
    Bitmap clone() const;

private:
    cv::Mat pixels_;
};

} // namespace orvello::imaging

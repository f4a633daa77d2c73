#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvello {

// An immutable BGRA bitmap of one output frame, for the settings preview.
// Rows run top-down. Copies share the pixels; the pixels live as long as any
// copy does, so a preview can be handed to the main thread without copying.
//
// Thread-safe: it never changes after it is made.
class PreviewImage {
public:
    PreviewImage(int width, int height, std::size_t bytesPerRow,
                 std::shared_ptr<const std::uint8_t[]> pixels);

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    const std::uint8_t* pixels() const { return pixels_.get(); }
    const std::shared_ptr<const std::uint8_t[]>& sharedPixels() const { return pixels_; }

private:
    int width_;
    int height_;
    std::size_t bytesPerRow_;
    std::shared_ptr<const std::uint8_t[]> pixels_;
};

} // namespace orvello

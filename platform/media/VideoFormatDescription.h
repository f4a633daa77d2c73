#pragma once

#include "foundation/FourCharCode.h"
#include "media/MediaStatus.h"

#include <cstdint>
#include <memory>

namespace orvello::media {

// Media type of every video format description.
inline constexpr FourCharCode kMediaTypeVideo = fourCharCode("vide");

class VideoFormatDescription;
using VideoFormatDescriptionRef = std::shared_ptr<const VideoFormatDescription>;

// What a stream of pictures is: codec type (the pixel format, e.g. 'BGRA')
// and size in pixels, with no extensions.
//
// Immutable; thread-safe. Shared through VideoFormatDescriptionRef: a create
// call gives the caller an owned reference, dropping it releases it.
class VideoFormatDescription {
public:
    struct Dimensions {
        std::int32_t width = 0;
        std::int32_t height = 0;
        friend bool operator==(const Dimensions&, const Dimensions&) = default;
    };

    // A description of the given codec and size. kStatusInvalidParameter (and
    // nothing in *formatOut) for a null out pointer, a size outside
    // 1..PixelBuffer::kMaxDimension or a codec type of 0.
    static Status create(FourCharCode codecType, std::int32_t width, std::int32_t height,
                         VideoFormatDescriptionRef* formatOut);

    // The same as a reference; nothing if the arguments are invalid.
    static VideoFormatDescriptionRef create(FourCharCode codecType, std::int32_t width,
                                            std::int32_t height);

    FourCharCode mediaType() const { return kMediaTypeVideo; }
    // The codec type: for pictures, the pixel format.
    FourCharCode mediaSubType() const { return codecType_; }
    Dimensions dimensions() const { return dimensions_; }

    // Same codec type and size.
    bool isEqualTo(const VideoFormatDescription& other) const;

private:
    VideoFormatDescription(FourCharCode codecType, Dimensions dimensions);

    FourCharCode codecType_;
    Dimensions dimensions_;
};

} // namespace orvello::media

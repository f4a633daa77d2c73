/*
 * Builds immutable format descriptions: the overload returning a reference makes the range checks,
 * and the status overload turns its null result into an error code.
 */
#include "media/VideoFormatDescription.h"

#include "media/PixelBuffer.h"

namespace orvello::media {

VideoFormatDescription::VideoFormatDescription(FourCharCode codecType, Dimensions dimensions)
    : codecType_(codecType), dimensions_(dimensions)
{
}

Status VideoFormatDescription::create(FourCharCode codecType, std::int32_t width,
                                      std::int32_t height, VideoFormatDescriptionRef* formatOut)
{
    if (formatOut == nullptr) {
        return kStatusInvalidParameter;
    }
    *formatOut = create(codecType, width, height);
    return *formatOut ? kStatusOk : kStatusInvalidParameter;
}

VideoFormatDescriptionRef VideoFormatDescription::create(FourCharCode codecType, std::int32_t width,
                                                         std::int32_t height)
{
    // Both limits are inclusive: a size of 1 x 1 passes, a width of kMaxDimension + 1 does not.
    if (codecType == 0 || width < 1 || height < 1 || width > PixelBuffer::kMaxDimension ||
        height > PixelBuffer::kMaxDimension) {
        return nullptr;
    }
    // The constructor is private, which std::make_shared cannot reach, so the object is created
    // with new and handed straight to its owner.
    return VideoFormatDescriptionRef(
        new VideoFormatDescription(codecType, Dimensions{width, height}));
}

bool VideoFormatDescription::isEqualTo(const VideoFormatDescription& other) const
{
    return codecType_ == other.codecType_ && dimensions_ == other.dimensions_;
}

} // namespace orvello::media

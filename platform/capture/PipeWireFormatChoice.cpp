// A PipeWire camera node's formats in the V4L2 backend's terms, read from
// its EnumFormat params, and the V4L2 backend's choice among them.

#include "capture/PipeWireFormatChoice.h"

#include "capture/CaptureSizePreference.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <linux/videodev2.h>

// libpipewire's headers are C; their macros use C constructs that C++
// pedantic mode warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>
#pragma GCC diagnostic pop

namespace orvello::capture {

namespace {

// Every raw format there is a reading for, most preferred first.
constexpr PipeWireRawFormat kRawFormats[] = {
    {SPA_VIDEO_FORMAT_BGRx, 0},
    {SPA_VIDEO_FORMAT_BGRA, 0},
    {SPA_VIDEO_FORMAT_NV12, V4L2_PIX_FMT_NV12},
    {SPA_VIDEO_FORMAT_YUY2, V4L2_PIX_FMT_YUYV},
    {SPA_VIDEO_FORMAT_UYVY, V4L2_PIX_FMT_UYVY},
    {SPA_VIDEO_FORMAT_I420, V4L2_PIX_FMT_YUV420},
    {SPA_VIDEO_FORMAT_YV12, V4L2_PIX_FMT_YVU420},
    {SPA_VIDEO_FORMAT_RGB, V4L2_PIX_FMT_RGB24},
    {SPA_VIDEO_FORMAT_BGR, V4L2_PIX_FMT_BGR24},
    {SPA_VIDEO_FORMAT_GRAY8, V4L2_PIX_FMT_GREY},
};

bool isReadable(const PipeWireRawFormat& mapping)
{
    return mapping.pixelFormat == 0 || isConvertiblePixelFormat(mapping.pixelFormat);
}

// The values of a property of a format object: a single value, every
// distinct value of an enumeration, or for a range the given preferred value
// (when inside it), its maximum and its minimum.
template <typename T>
std::vector<T> propertyValues(const spa_pod* param, std::uint32_t key, std::uint32_t podType,
                              const std::function<bool(const T&, const T&, const T&)>& inRange,
                              const T& preferred)
{
    const spa_pod_prop* prop = spa_pod_find_prop(param, nullptr, key);
    if (prop == nullptr) {
        return {};
    }
    std::uint32_t count = 0;
    std::uint32_t choice = SPA_CHOICE_None;
    const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
    // In a choice the child's size is one value's, and the count comes from
    // the choice's own size: the values lie within the param.
    if (values == nullptr || SPA_POD_TYPE(values) != podType || count == 0 ||
        SPA_POD_BODY_SIZE(values) < sizeof(T)) {
        return {};
    }
    const T* items = static_cast<const T*>(SPA_POD_BODY_CONST(values));
    switch (choice) {
    case SPA_CHOICE_None:
        return {items[0]};
    case SPA_CHOICE_Enum: {
        // The default first, then the alternatives, which should repeat it
        // but need not: every distinct value counts.
        std::vector<T> result;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (std::none_of(result.begin(), result.end(), [&](const T& seen) {
                    return std::memcmp(&seen, &items[i], sizeof(T)) == 0;
                })) {
                result.push_back(items[i]);
            }
        }
        return result;
    }
    case SPA_CHOICE_Range:
    case SPA_CHOICE_Step: {
        if (count < 3) {
            return {items[0]};
        }
        std::vector<T> result;
        if (inRange(preferred, items[1], items[2])) {
            result.push_back(preferred);
        }
        result.push_back(items[2]);
        result.push_back(items[1]);
        return result;
    }
    default:
        return {items[0]};
    }
}

} // namespace

std::vector<PipeWireRawFormat> readablePipeWireRawFormats()
{
    std::vector<PipeWireRawFormat> readable;
    for (const auto& mapping : kRawFormats) {
        if (isReadable(mapping)) {
            readable.push_back(mapping);
        }
    }
    return readable;
}

std::vector<PipeWireOfferedFormat> pipeWireOfferedFormats(const spa_pod* param)
{
    std::uint32_t mediaType = 0;
    std::uint32_t mediaSubtype = 0;
    if (param == nullptr || spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video) {
        return {};
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> formats;
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
        formats.emplace_back(SPA_VIDEO_FORMAT_ENCODED, V4L2_PIX_FMT_MJPEG);
    } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
        const auto ids = propertyValues<std::uint32_t>(
            param, SPA_FORMAT_VIDEO_format, SPA_TYPE_Id,
            [](const std::uint32_t&, const std::uint32_t&, const std::uint32_t&) { return false; },
            0);
        for (const std::uint32_t id : ids) {
            for (const auto& mapping : kRawFormats) {
                if (mapping.format == id && isReadable(mapping)) {
                    formats.emplace_back(mapping.format, mapping.pixelFormat == 0
                                                             ? V4L2_PIX_FMT_NV12
                                                             : mapping.pixelFormat);
                }
            }
        }
    }
    const auto sizes = propertyValues<spa_rectangle>(
        param, SPA_FORMAT_VIDEO_size, SPA_TYPE_Rectangle,
        [](const spa_rectangle& value, const spa_rectangle& low, const spa_rectangle& high) {
            return value.width >= low.width && value.width <= high.width &&
                   value.height >= low.height && value.height <= high.height;
        },
        spa_rectangle{1920, 1080});
    const auto rates = propertyValues<spa_fraction>(
        param, SPA_FORMAT_VIDEO_framerate, SPA_TYPE_Fraction,
        [](const spa_fraction& value, const spa_fraction& low, const spa_fraction& high) {
            const auto fps = [](const spa_fraction& f) {
                return f.denom == 0 ? 0.0 : double(f.num) / double(f.denom);
            };
            return fps(value) >= fps(low) && fps(value) <= fps(high);
        },
        spa_fraction{30, 1});
    std::vector<PipeWireOfferedFormat> offered;
    for (const auto& [format, pixelFormat] : formats) {
        for (const auto& size : sizes) {
            PipeWireOfferedFormat entry;
            entry.format = format;
            entry.option.pixelFormat = pixelFormat;
            entry.option.width = size.width;
            entry.option.height = size.height;
            for (const auto& rate : rates) {
                if (rate.num > 0 && rate.denom > 0) {
                    entry.option.intervals.push_back({rate.denom, rate.num});
                }
            }
            offered.push_back(std::move(entry));
        }
    }
    return offered;
}

std::optional<std::pair<std::uint32_t, V4L2FormatChoice>>
choosePipeWireFormat(const std::vector<PipeWireOfferedFormat>& offered)
{
    std::vector<V4L2FrameSizeOption> options;
    for (const auto& entry : offered) {
        options.push_back(entry.option);
    }
    const auto choice = chooseCaptureFormat(options, CaptureSizePreference::processDefault());
    if (!choice) {
        return std::nullopt;
    }
    // Where BGRx or BGRA and NV12 tie, the copy beats the conversion.
    const auto offersRate = [&](const PipeWireOfferedFormat& entry) {
        const auto& intervals = entry.option.intervals;
        return choice->interval.isValid() ? std::find(intervals.begin(), intervals.end(),
                                                      choice->interval) != intervals.end()
                                          : intervals.empty();
    };
    const PipeWireOfferedFormat* chosen = nullptr;
    for (const auto& entry : offered) {
        if (entry.option.pixelFormat == choice->pixelFormat &&
            entry.option.width == choice->width && entry.option.height == choice->height &&
            offersRate(entry) &&
            (chosen == nullptr ||
             (chosen->format == SPA_VIDEO_FORMAT_NV12 && entry.format != SPA_VIDEO_FORMAT_NV12))) {
            chosen = &entry;
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    return std::make_pair(chosen->format, *choice);
}

} // namespace orvello::capture

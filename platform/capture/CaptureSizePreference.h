#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvello::capture {

// Which capture size a camera that offers several is asked for.
//
//  - Covering (the default, at the output's 1920 x 1080): the smallest size
//    that covers width x height at 30 frames per second or more, else the
//    largest size below it at that rate. A 4K webcam is opened at 1080p: the
//    output is 1080p, and decoding four times the pixels gains nothing.
//  - Largest: the largest size at 30 frames per second or more (more detail
//    for a strong zoom, at the cost of the conversion).
//
// Neither ever asks for more than kMaxCaptureWidth x kMaxCaptureHeight.
//
// Value type.
struct CaptureSizePreference {
    enum class Kind { Covering, Largest };

    Kind kind = Kind::Covering;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;

    static CaptureSizePreference outputSize() { return {}; }
    static CaptureSizePreference covering(std::uint32_t width, std::uint32_t height)
    {
        return {Kind::Covering, width, height};
    }
    static CaptureSizePreference largest() { return {Kind::Largest, 0, 0}; }

    // "1280x720" (a Covering preference), "largest", or "output" (the
    // default). Nothing for any other text, for sizes of 0 or above the
    // ceiling.
    static std::optional<CaptureSizePreference> parse(std::string_view text);
    // The text parse() reads back: "1920x1080", "largest".
    std::string description() const;

    // The preference every V4L2 camera of this process is started with;
    // the output size until a caller sets another (the command line).
    // Thread-safe.
    static CaptureSizePreference processDefault();
    static void setProcessDefault(const CaptureSizePreference& preference);

    friend bool operator==(const CaptureSizePreference&, const CaptureSizePreference&) = default;
};

// The largest frame the capture path asks a camera for: 4096 x 2160 (DCI 4K).
// Larger frames cost more to convert than any crop of a 1920 x 1080 output
// gains, and vivid-like scalers offer sizes up to 16384 x 8640.
constexpr std::uint32_t kMaxCaptureWidth = 4096;
constexpr std::uint32_t kMaxCaptureHeight = 2160;

} // namespace orvello::capture

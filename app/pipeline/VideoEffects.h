#pragma once

#include <QByteArray>
#include <optional>

namespace orvello {

// Every effect setting: background blur, eye lift, mirroring and the four
// colour adjustments. A plain value; it neither clamps nor validates.
struct VideoEffects {
    bool isBackgroundBlurEnabled = false;
    double blurStrength = 0.5;
    bool isEyeContactEnabled = false;
    double eyeContactStrength = 0.5;
    bool isMirrored = false;
    double brightness = 0.0;
    double contrast = 1.0;
    double saturation = 1.0;
    double warmth = 0.0;

    // Any colour value away from neutral. A NaN counts as away from neutral.
    bool hasColorAdjustments() const;

    // Brightness, contrast, saturation and warmth back to neutral; the other
    // five fields stay.
    void resetColors();

    // The values each setting's control offers.
    struct Range {
        double minimum;
        double maximum;
    };
    static constexpr Range kStrengthRange{0.0, 1.0};
    static constexpr Range kBrightnessRange{-0.3, 0.3};
    static constexpr Range kContrastRange{0.7, 1.4};
    static constexpr Range kSaturationRange{0.0, 2.0};
    static constexpr Range kWarmthRange{-1.0, 1.0};

    // The record as the frame path applies it: each strength and colour
    // value within the range of its control (a value beyond one end acts as
    // that end, a NaN as the default), so any record gives a picture. The
    // record itself keeps what it holds.
    VideoEffects withinControlRanges() const;

    // Exact comparison of all nine fields: a NaN is never equal, so a record
    // holding one is unequal to itself.
    friend bool operator==(const VideoEffects&, const VideoEffects&) = default;

    // One JSON object with a member per field. Fails (nothing) for a NaN or
    // an infinite number, which JSON cannot hold. Numbers read back as the
    // same 64-bit value.
    std::optional<QByteArray> encodedJson() const;

    // Needs all nine members with the right JSON types; other members are
    // ignored. Anything else fails as a whole.
    static std::optional<VideoEffects> decodeJson(const QByteArray& json);
};

} // namespace orvello

#include "pipeline/VideoEffects.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <cmath>

namespace orvello {

namespace {

// The member names are the field names, in declaration order.
constexpr auto kIsBackgroundBlurEnabled = QLatin1StringView("isBackgroundBlurEnabled");
constexpr auto kBlurStrength = QLatin1StringView("blurStrength");
constexpr auto kIsEyeContactEnabled = QLatin1StringView("isEyeContactEnabled");
constexpr auto kEyeContactStrength = QLatin1StringView("eyeContactStrength");
constexpr auto kIsMirrored = QLatin1StringView("isMirrored");
constexpr auto kBrightness = QLatin1StringView("brightness");
constexpr auto kContrast = QLatin1StringView("contrast");
constexpr auto kSaturation = QLatin1StringView("saturation");
constexpr auto kWarmth = QLatin1StringView("warmth");

// Writes out only when the member is a JSON boolean. An absent key yields an undefined value,
// which fails the same test, so missing and wrongly typed members are treated alike.
bool readBool(const QJsonObject& object, QLatin1StringView key, bool& out)
{
    const QJsonValue value = object.value(key);
    if (!value.isBool()) {
        return false;
    }
    out = value.toBool();
    return true;
}

bool readNumber(const QJsonObject& object, QLatin1StringView key, double& out)
{
    const QJsonValue value = object.value(key);
    // Nothing is converted: the string "0.5" is refused, while a whole number such as 1 passes.
    if (!value.isDouble()) {
        return false;
    }
    out = value.toDouble();
    return true;
}

} // namespace

bool VideoEffects::hasColorAdjustments() const
{
    // Compares exactly with the values resetColors() sets, so a reset makes this false and the
    // renderer skips its colour step; a contrast of 1.01 already makes it true.
    return brightness != 0 || contrast != 1 || saturation != 1 || warmth != 0;
}

void VideoEffects::resetColors()
{
    brightness = 0;
    contrast = 1;
    saturation = 1;
    warmth = 0;
}

VideoEffects VideoEffects::withinControlRanges() const
{
    const VideoEffects defaults;
    const auto within = [](double value, double fallback, Range range) {
        return std::isnan(value) ? fallback : std::clamp(value, range.minimum, range.maximum);
    };
    VideoEffects applied = *this;
    applied.blurStrength = within(blurStrength, defaults.blurStrength, kStrengthRange);
    applied.eyeContactStrength =
        within(eyeContactStrength, defaults.eyeContactStrength, kStrengthRange);
    applied.brightness = within(brightness, defaults.brightness, kBrightnessRange);
    applied.contrast = within(contrast, defaults.contrast, kContrastRange);
    applied.saturation = within(saturation, defaults.saturation, kSaturationRange);
    applied.warmth = within(warmth, defaults.warmth, kWarmthRange);
    return applied;
}

std::optional<QByteArray> VideoEffects::encodedJson() const
{
    // JSON has no NaN or infinity; Qt would write null, which readNumber() refuses on decoding.
    for (double number :
         {blurStrength, eyeContactStrength, brightness, contrast, saturation, warmth}) {
        if (!std::isfinite(number)) {
            return std::nullopt;
        }
    }
    QJsonObject object;
    object.insert(kIsBackgroundBlurEnabled, isBackgroundBlurEnabled);
    object.insert(kBlurStrength, blurStrength);
    object.insert(kIsEyeContactEnabled, isEyeContactEnabled);
    object.insert(kEyeContactStrength, eyeContactStrength);
    object.insert(kIsMirrored, isMirrored);
    object.insert(kBrightness, brightness);
    object.insert(kContrast, contrast);
    object.insert(kSaturation, saturation);
    object.insert(kWarmth, warmth);
    // Qt writes doubles in their shortest round-tripping form.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<VideoEffects> VideoEffects::decodeJson(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Valid JSON with an array at its root is refused too.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    VideoEffects effects;
    // The chain stops at the first member that fails. Extra members are ignored, and numbers are
    // taken as they are, whatever their range.
    const bool complete =
        readBool(object, kIsBackgroundBlurEnabled, effects.isBackgroundBlurEnabled) &&
        readNumber(object, kBlurStrength, effects.blurStrength) &&
        readBool(object, kIsEyeContactEnabled, effects.isEyeContactEnabled) &&
        readNumber(object, kEyeContactStrength, effects.eyeContactStrength) &&
        readBool(object, kIsMirrored, effects.isMirrored) &&
        readNumber(object, kBrightness, effects.brightness) &&
        readNumber(object, kContrast, effects.contrast) &&
        readNumber(object, kSaturation, effects.saturation) &&
        readNumber(object, kWarmth, effects.warmth);
    if (!complete) {
        return std::nullopt;
    }
    return effects;
}

} // namespace orvello

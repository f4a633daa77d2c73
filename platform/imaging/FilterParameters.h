#pragma once

#include "imaging/AffineTransform.h"
#include "imaging/Image.h"
#include "imaging/Vector.h"

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvello::imaging {

// Parameter names of the filters Image::applyingFilter knows.
inline constexpr std::string_view kInputBackgroundImageKey = "inputBackgroundImage";
inline constexpr std::string_view kInputMaskImageKey = "inputMaskImage";
inline constexpr std::string_view kInputBrightnessKey = "inputBrightness";
inline constexpr std::string_view kInputContrastKey = "inputContrast";
inline constexpr std::string_view kInputSaturationKey = "inputSaturation";
inline constexpr std::string_view kInputNeutralKey = "inputNeutral";
inline constexpr std::string_view kInputTargetNeutralKey = "inputTargetNeutral";

using FilterValue = std::variant<double, Vector, AffineTransform, Image>;

// Named filter parameters: a number, a vector, a transform or an image per
// name. Plain value type.
class FilterParameters {
public:
    FilterParameters() = default;
    FilterParameters(std::initializer_list<std::pair<const std::string, FilterValue>> values);

    void set(std::string_view name, FilterValue value);
    bool contains(std::string_view name) const;
    std::size_t size() const { return values_.size(); }

    // The value under `name`, or nothing when it is absent.
    const FilterValue* find(std::string_view name) const;
    // The value under `name` if it has that type; nothing when it is absent
    // or of another type.
    std::optional<double> number(std::string_view name) const;
    std::optional<Vector> vector(std::string_view name) const;
    std::optional<AffineTransform> transform(std::string_view name) const;
    std::optional<Image> image(std::string_view name) const;

    const std::map<std::string, FilterValue, std::less<>>& values() const { return values_; }

private:
    std::map<std::string, FilterValue, std::less<>> values_;
};

} // namespace orvello::imaging

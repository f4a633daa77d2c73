#pragma once

#include <array>
#include <cstddef>

namespace orvello::imaging {

// A filter or kernel argument of one to four numbers, like (6500, 0) or an
// eye vector (midX, minY, width, maxY). Components beyond count() read as 0.
// Plain value type.
class Vector {
public:
    constexpr Vector() = default;
    constexpr explicit Vector(double x) : values_{x, 0, 0, 0}, count_(1) {}
    constexpr Vector(double x, double y) : values_{x, y, 0, 0}, count_(2) {}
    constexpr Vector(double x, double y, double z) : values_{x, y, z, 0}, count_(3) {}
    constexpr Vector(double x, double y, double z, double w) : values_{x, y, z, w}, count_(4) {}

    constexpr std::size_t count() const { return count_; }
    constexpr double at(std::size_t index) const { return index < count_ ? values_[index] : 0.0; }
    constexpr double x() const { return at(0); }
    constexpr double y() const { return at(1); }
    constexpr double z() const { return at(2); }
    constexpr double w() const { return at(3); }

    friend constexpr bool operator==(const Vector&, const Vector&) = default;

private:
    std::array<double, 4> values_{};
    std::size_t count_ = 0;
};

} // namespace orvello::imaging

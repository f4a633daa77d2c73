#pragma once

#include <QString>
#include <functional>

namespace orvello {

// One physical camera in the camera list: its unique identifier as the
// platform gives it, and its localised name for display.
struct VideoDeviceInfo {
    QString id;
    QString name;

    friend bool operator==(const VideoDeviceInfo&, const VideoDeviceInfo&) = default;
};

} // namespace orvello

template <> struct std::hash<orvello::VideoDeviceInfo> {
    std::size_t operator()(const orvello::VideoDeviceInfo& info) const noexcept;
};

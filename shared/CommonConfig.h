#pragma once

#include "foundation/FourCharCode.h"
#include "foundation/Uuid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvello {

// The constants the application and the camera extension must agree on.
// Compiled into both.
//
// Thread-safe: the UUIDs and the property name are created once, on first
// use, also when several threads ask at the same time.
struct CommonConfig {
    // The reverse-domain prefix of every identifier: bundle ids, queue labels,
    // log subsystems.
    static constexpr std::string_view identifierPrefix = "io.orvello";
    static constexpr std::string_view appBundleId = "io.orvello.MiranoApp";
    static constexpr std::string_view extensionBundleId = "io.orvello.MiranoApp.Extension";
    static constexpr std::string_view cameraExtensionDeviceName = "Orvello Camera";

    // The virtual device and its two streams. The device UUID's string form
    // (upper case) is also the device's UID as every client sees it.
    static const Uuid& deviceUUID();
    static const Uuid& streamUUID();
    static const Uuid& sinkStreamUUID();

    static constexpr std::int32_t defaultWidth = 1920;
    static constexpr std::int32_t defaultHeight = 1080;
    static constexpr std::int32_t defaultFps = 30;

    // The custom device property that says whether a client reads the
    // virtual camera: "1" while one does, "0" otherwise.
    static const std::string& consumerActiveProperty();
    static constexpr std::uint32_t consumerActiveSelector = fourCharCode("vcac");
};

} // namespace orvello

#pragma once

#include "capture/CaptureDeviceConnection.h"
#include "foundation/Result.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvello::capture {

enum class MediaType { Video, Audio };

// What kind of camera a device is. V4L2 cameras are built-in or external;
// cameras that programs publish through the camera device service are
// virtual.
enum class CaptureDeviceType { BuiltInWideAngleCamera, External, Virtual };

// Where a camera faces. Desktop cameras do not say.
enum class CaptureDevicePosition { Unspecified, Back, Front };

// Opens the camera a device stands for. Each source of devices (V4L2,
// the camera device service) has its own.
//
// Thread-safe.
class CaptureDeviceBackend {
public:
    virtual ~CaptureDeviceBackend() = default;

    // The camera, opened for capture (never null); an error whose message is
    // a description for the user when it cannot be opened.
    virtual Result<std::unique_ptr<CaptureDeviceConnection>> open() const = 0;
};

class CaptureDevice;
using CaptureDeviceRef = std::shared_ptr<const CaptureDevice>;

// One camera: its unique id, its localised name and its type. A device is a
// description; opening it is the device input's work (CaptureDeviceInput).
//
// Immutable; thread-safe.
class CaptureDevice {
public:
    CaptureDevice(std::string uniqueID, std::string localizedName, CaptureDeviceType deviceType,
                  std::shared_ptr<const CaptureDeviceBackend> backend);

    // Stays the same for the same camera: across reboots and replugging
    // into the same port for V4L2 cameras (see V4L2UniqueId.h), the device
    // UID for published cameras.
    const std::string& uniqueID() const { return uniqueID_; }
    const std::string& localizedName() const { return localizedName_; }
    CaptureDeviceType deviceType() const { return deviceType_; }
    CaptureDevicePosition position() const { return CaptureDevicePosition::Unspecified; }
    bool hasMediaType(MediaType mediaType) const { return mediaType == MediaType::Video; }

    // Opens the camera; see CaptureDeviceBackend::open.
    Result<std::unique_ptr<CaptureDeviceConnection>> open() const;

    // The device with this unique id among the cameras present now (exact
    // comparison); nothing if there is none. Uses the system's default
    // discovery (CaptureDeviceDiscovery::systemDefault()).
    static CaptureDeviceRef deviceWithUniqueID(std::string_view uniqueID);

    // Every video device present now: the older, all-in-one enumeration.
    static std::vector<CaptureDeviceRef> devicesWithMediaType(MediaType mediaType);

private:
    std::string uniqueID_;
    std::string localizedName_;
    CaptureDeviceType deviceType_;
    std::shared_ptr<const CaptureDeviceBackend> backend_;
};

} // namespace orvello::capture

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvello {

// What orvello-camera-view was asked to do, from its command line.
struct CameraViewOptions {
    enum class Command { help, version, list, read };

    Command command = Command::help;
    // The device to read: a UID (any letter case) or an exact name. Empty:
    // the virtual camera.
    std::string device;
    std::optional<double> seconds;
    std::optional<std::int64_t> frames;
    std::optional<std::filesystem::path> pngPath;
    bool isVerbose = false;

    // How long read runs when neither --seconds nor --frames is given.
    static constexpr double kDefaultSeconds = 5.0;
};

// Parses the arguments after the program name. Nothing, with the reason in
// *error, when they are not valid.
std::optional<CameraViewOptions> parseCameraViewOptions(const std::vector<std::string>& arguments,
                                                        std::string* error);

// The usage text.
std::string cameraViewUsage();

// The text for --version.
std::string cameraViewVersion();

} // namespace orvello

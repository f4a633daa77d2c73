#pragma once

#include "DemoPicture.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvello::demo {

// What a reader needs to know which moment of the scene a frame of the demo
// camera shows, and to draw that picture again: the host time at which the
// scene started (frame 0) and the camera's options. The demo camera writes
// it to a file when asked (--scene-clock); the contact sheet reads it.
//
//   orvello-demo-scene 1
//   start <host time in nanoseconds>
//   fps <frames per second>
//   size <width>x<height>
//   portrait <x> <y> <side> <path>
struct SceneClock {
    std::uint64_t startNanoseconds = 0;
    int framesPerSecond = 30;
    int width = 1280;
    int height = 720;
    PortraitChoice portrait;

    // Written whole (to a new file renamed over the old), readable by the
    // owner only. False, with the reason in *error, when it cannot be.
    bool write(const std::filesystem::path& path, std::string* error) const;

    // Nothing, with the reason in *error, when the file is missing or is not
    // a scene clock with sensible values.
    static std::optional<SceneClock> read(const std::filesystem::path& path, std::string* error);
};

} // namespace orvello::demo

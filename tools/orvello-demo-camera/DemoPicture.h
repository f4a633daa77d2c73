#pragma once

#include "DemoScene.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace orvello::demo {

// The photograph the demo camera shows and the square of it that is used,
// in its pixels; an empty square (side 0) means the middle square of the
// whole photograph.
struct PortraitChoice {
    std::filesystem::path path;
    int x = 0;
    int y = 0;
    int side = 0;
};

// The portrait installed with Orvello (head and shoulders of the astronaut
// photograph); an empty path when it is not installed.
PortraitChoice installedPortrait();

// The pictures of the scripted scene: a quiet room and the portrait placed
// where the scene says, frame by frame. The demo camera sends these; the
// contact sheet draws the same pictures for the moments it shows.
//
// Thread-bound: it keeps the portrait scaled to the sizes used so far.
class DemoPicture {
public:
    // Nothing, with the reason in *error, when the portrait cannot be read.
    static std::unique_ptr<DemoPicture> create(const PortraitChoice& portrait, int width,
                                               int height, int framesPerSecond, std::string* error);

    int width() const { return background_.cols; }
    int height() const { return background_.rows; }
    const DemoScene& scene() const { return scene_; }

    // Draws frame n of the scene into a BGRA picture of this size.
    bool render(std::uint64_t frame, cv::Mat& bgra) const;

private:
    DemoPicture(int width, int height, int framesPerSecond);
    const cv::Mat& scaledPortrait(int height) const;

    DemoScene scene_;
    cv::Mat portrait_;                             // BGRA
    cv::Mat background_;                           // BGRA, the frame's size
    mutable std::vector<cv::Mat> scaledPortraits_; // thread-bound
};

} // namespace orvello::demo

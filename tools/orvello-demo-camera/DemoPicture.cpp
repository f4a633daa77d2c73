#include "DemoPicture.h"

#include "foundation/Bundle.h"

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace orvello::demo {

PortraitChoice installedPortrait()
{
    PortraitChoice choice;
    const auto installed = Bundle::main().resourcesDirectory() / "demo" / "astronaut.png";
    if (std::filesystem::exists(installed)) {
        choice.path = installed;
    }
    // Head and shoulders of the astronaut photograph: her face then fills
    // about a seventh of the frame's width, as a person at a desk in front of
    // a webcam does.
    choice.x = 90;
    choice.y = 0;
    choice.side = 290;
    return choice;
}

DemoPicture::DemoPicture(int width, int height, int framesPerSecond)
    : scene_(framesPerSecond, double(width) / double(height))
{
}

std::unique_ptr<DemoPicture> DemoPicture::create(const PortraitChoice& portrait, int width,
                                                 int height, int framesPerSecond,
                                                 std::string* error)
{
    if (width < 16 || height < 16) {
        *error = "the picture is too small";
        return nullptr;
    }
    std::unique_ptr<DemoPicture> picture(new DemoPicture(width, height, framesPerSecond));
    const cv::Mat photo = cv::imread(portrait.path.string(), cv::IMREAD_COLOR);
    if (photo.empty() || photo.cols < 16 || photo.rows < 16) {
        *error = "cannot read the portrait " + portrait.path.string();
        return nullptr;
    }
    // A square photo: the region asked for when it lies inside the picture,
    // else the middle of the picture.
    cv::Rect square((photo.cols - std::min(photo.cols, photo.rows)) / 2, 0,
                    std::min(photo.cols, photo.rows), std::min(photo.cols, photo.rows));
    const cv::Rect wanted(portrait.x, portrait.y, portrait.side, portrait.side);
    if (portrait.side >= 16 && (wanted & cv::Rect(0, 0, photo.cols, photo.rows)) == wanted) {
        square = wanted;
    }
    cv::cvtColor(photo(square), picture->portrait_, cv::COLOR_BGR2BGRA);

    // A quiet room: a wall that is lighter at the top, a darker floor strip.
    picture->background_.create(height, width, CV_8UC4);
    for (int row = 0; row < height; ++row) {
        const double fraction = double(row) / double(height);
        const bool isFloor = fraction > 0.86;
        const cv::Scalar colour = isFloor ? cv::Scalar(70, 86, 104, 255)
                                          : cv::Scalar(196 - 40 * fraction, 188 - 36 * fraction,
                                                       176 - 30 * fraction, 255);
        picture->background_.row(row).setTo(colour);
    }
    return picture;
}

const cv::Mat& DemoPicture::scaledPortrait(int height) const
{
    for (const auto& scaled : scaledPortraits_) {
        if (scaled.rows == height) {
            return scaled;
        }
    }
    cv::Mat scaled;
    cv::resize(portrait_, scaled, cv::Size(height, height), 0, 0, cv::INTER_AREA);
    scaledPortraits_.push_back(scaled);
    return scaledPortraits_.back();
}

bool DemoPicture::render(std::uint64_t frame, cv::Mat& target) const
{
    if (target.type() != CV_8UC4 || target.cols != width() || target.rows != height()) {
        return false;
    }
    background_.copyTo(target);
    const cv::Rect frameRect(0, 0, target.cols, target.rows);
    for (const auto& placement : scene_.placementsAt(frame)) {
        const cv::Mat& photo = scaledPortrait(std::max(8, int(placement.height * target.rows)));
        const cv::Rect where(int(placement.centerX * target.cols) - photo.cols / 2,
                             int(placement.centerY * target.rows) - photo.rows / 2, photo.cols,
                             photo.rows);
        const cv::Rect visible = where & frameRect;
        if (visible.empty()) {
            continue;
        }
        photo(cv::Rect(visible.x - where.x, visible.y - where.y, visible.width, visible.height))
            .copyTo(target(visible));
    }
    return true;
}

} // namespace orvello::demo

// orvello-framed-face-check PNG MODEL_DIR [MIN_WIDTH]: whether the picture
// (a frame read from Orvello Camera) shows a face at least MIN_WIDTH (a
// fraction of the picture's width, 0.08 unless given) wide. Prints what it
// found; exit status 0 when it found such a face, 1 when not, 2 for a wrong
// command line or an unreadable picture or model.

#include "vision/FaceDetector.h"

#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: orvello-framed-face-check PNG MODEL_DIR [MIN_WIDTH]\n");
        return 2;
    }
    const double minimumWidth = argc == 4 ? std::atof(argv[3]) : 0.08;
    const cv::Mat picture = cv::imread(argv[1], cv::IMREAD_COLOR);
    if (picture.empty()) {
        std::fprintf(stderr, "orvello-framed-face-check: cannot read %s\n", argv[1]);
        return 2;
    }
    std::string error;
    const auto detector = orvello::vision::FaceDetector::load(
        std::filesystem::path(argv[2]) / "face_detection_short_range.tflite", error);
    if (!detector) {
        std::fprintf(stderr, "orvello-framed-face-check: %s\n", error.c_str());
        return 2;
    }
    cv::Mat bgra;
    cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA);
    const auto faces = detector->detect(bgra);
    if (faces.empty()) {
        std::printf("%dx%d picture: no face\n", picture.cols, picture.rows);
        return 1;
    }
    const auto& box = faces.front().box;
    const double width = box.width / picture.cols;
    std::printf("%dx%d picture: face at (%.0f, %.0f), %.0f x %.0f pixels (%.0f%% of the width), "
                "score %.2f\n",
                picture.cols, picture.rows, double(box.x), double(box.y), double(box.width),
                double(box.height), width * 100, double(faces.front().score));
    return width >= minimumWidth ? 0 : 1;
}

#pragma once

#include "foundation/ThreadChecks.h"
#include "vision/NeuralNetwork.h"

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace orvello::vision {

// The selfie segmentation model: the whole image is scaled to the model's
// input (256 × 144 for the landscape model) and the model's per-pixel
// person probability becomes an 8-bit mask of the same size.
//
// Thread-bound (owns a network).
class PersonSegmenter {
public:
    static std::unique_ptr<PersonSegmenter> load(const std::filesystem::path& path,
                                                 std::string& error);

    int maskWidth() const { return network_->inputWidth(); }
    int maskHeight() const { return network_->inputHeight(); }

    // Writes the mask (maskHeight() rows of maskWidth() bytes, 255 on a
    // person, rows top-down) into `mask`, a CV_8UC1 matrix of that size that
    // may be a view into a caller's buffer. False on failure.
    bool segment(const cv::Mat& bgra, cv::Mat& mask);

private:
    explicit PersonSegmenter(std::unique_ptr<NeuralNetwork> network);

    std::unique_ptr<NeuralNetwork> network_;
    cv::Mat reduced_;
    cv::Mat scaled_;
    std::vector<cv::Mat> outputs_;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::vision

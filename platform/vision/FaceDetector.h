#pragma once

#include "foundation/ThreadChecks.h"
#include "vision/NeuralNetwork.h"

#include <array>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace orvello::vision {

// One face found by the detector, in pixels of the analysed image with the
// origin at the top-left (memory order).
struct FaceDetection {
    cv::Rect2f box;
    // Right eye, left eye (the person's), nose tip, mouth centre, right ear,
    // left ear.
    std::array<cv::Point2f, 6> keypoints;
    float score = 0;
};

// The short-range face detector: the image is letterboxed into the model's
// 128 × 128 input, the 896 anchor predictions are decoded and overlapping
// ones merged (score-weighted non-maximum suppression).
//
// Thread-bound (owns a network).
class FaceDetector {
public:
    static constexpr float kMinScore = 0.5f;
    static constexpr float kMinSuppressionOverlap = 0.3f;

    static std::unique_ptr<FaceDetector> load(const std::filesystem::path& path,
                                              std::string& error);

    // Faces in a BGRA image, most confident first. Empty on failure.
    std::vector<FaceDetection> detect(const cv::Mat& bgra);

    // Decoding, exposed for tests: raw regressors [896 × 16] and scores
    // [896] (logits) in model input pixels to faces in the 0..1 square of the
    // model input.
    static std::vector<FaceDetection> decode(const float* regressors, const float* logits);
    static std::vector<FaceDetection> suppress(std::vector<FaceDetection> detections);

    struct Anchor {
        float x, y;
    };
    // The 896 anchor centres of the short-range detector, normalised.
    static const std::vector<Anchor>& anchors();

private:
    explicit FaceDetector(std::unique_ptr<NeuralNetwork> network);

    std::unique_ptr<NeuralNetwork> network_;
    cv::Mat rgba_;
    cv::Mat letterboxed_;
    cv::Mat reduced_;
    std::vector<cv::Mat> outputs_;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

// Copies an RGBA/BGRA 8-bit image into a network's input planes as RGB with
// value × scale + offset. `isBgr` says whether the first byte is blue.
void fillInputPlanes(NeuralNetwork& network, const cv::Mat& image, bool isBgr, float scale,
                     float offset);

} // namespace orvello::vision

#pragma once

#include "foundation/ThreadChecks.h"
#include "vision/TfliteImporter.h"

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace orvello::vision {

// One loaded model with its preallocated input blob. run() reuses the
// network's buffers, so inference allocates nothing once warmed up.
//
// Thread-bound: one thread at a time (OpenCV networks are not reentrant).
class NeuralNetwork {
public:
    // Reads, imports and checks a .tflite file; nothing (and a reason in
    // `error`) if any step fails.
    static std::unique_ptr<NeuralNetwork> load(const std::filesystem::path& path,
                                               std::string& error);

    int inputWidth() const { return network_.inputShape[2]; }
    int inputHeight() const { return network_.inputShape[1]; }
    int inputChannels() const { return network_.inputShape[3]; }

    // The NCHW input, [1, C, H, W] float32; fill it before run().
    cv::Mat& input() { return input_; }
    // Plane c of the input as an H × W float matrix sharing its memory.
    cv::Mat inputPlane(int channel);

    // Runs the network. Output i holds the model's output i in its own
    // (NHWC) element order; valid until the next run(). False (one log line
    // per network) if OpenCV fails.
    bool run(std::vector<cv::Mat>& outputs);

    const std::vector<std::vector<int>>& outputShapes() const { return network_.outputShapes; }

private:
    explicit NeuralNetwork(TfliteNetwork network);

    TfliteNetwork network_;
    cv::Mat input_;
    bool hasReportedFailure_ = false;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::vision

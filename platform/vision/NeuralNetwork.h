#pragma once

#include "foundation/ThreadChecks.h"
#include "vision/TfliteImporter.h"
#include "vision/XnnpackNetwork.h"

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvello::vision {

// What runs a network: XNNPACK, or OpenCV DNN where XNNPACK cannot (a
// processor it does not support, an operator it does not have).
enum class InferenceBackend { Xnnpack, OpenCv };

// One loaded model with its preallocated input blob. run() reuses the
// network's buffers, so inference allocates nothing once warmed up.
//
// Thread-bound: one thread at a time (neither backend is reentrant).
class NeuralNetwork {
public:
    // Reads, imports and checks a .tflite file; nothing (and a reason in
    // `error`) if any step fails. The model runs on `preferred` if it can;
    // a model XNNPACK refuses is imported into OpenCV, with one log line.
    // Both imports check every operator against the same rules.
    static std::unique_ptr<NeuralNetwork>
    load(const std::filesystem::path& path, std::string& error,
         InferenceBackend preferred = InferenceBackend::Xnnpack);

    InferenceBackend backend() const
    {
        return xnnpack_ ? InferenceBackend::Xnnpack : InferenceBackend::OpenCv;
    }
    int inputWidth() const { return inputShape_[2]; }
    int inputHeight() const { return inputShape_[1]; }
    int inputChannels() const { return inputShape_[3]; }

    // The NCHW input, [1, C, H, W] float32; fill it before run().
    cv::Mat& input() { return input_; }
    // Plane c of the input as an H × W float matrix sharing its memory.
    cv::Mat inputPlane(int channel);

    // Runs the network. Output i holds the model's output i in its own
    // (NHWC) element order; valid until the next run(). False (one log line
    // per network) if the backend fails.
    bool run(std::vector<cv::Mat>& outputs);

    const std::vector<std::vector<int>>& outputShapes() const { return outputShapes_; }

private:
    NeuralNetwork(const TfliteModel& model, std::unique_ptr<XnnpackNetwork> xnnpack);
    explicit NeuralNetwork(TfliteNetwork network);
    void allocateInput();
    bool runOpenCv(std::vector<cv::Mat>& outputs);
    bool runXnnpack(std::vector<cv::Mat>& outputs);
    void reportFailure(const char* what);

    std::vector<int> inputShape_;
    std::vector<std::vector<int>> outputShapes_;
    std::optional<TfliteNetwork> opencv_;     // when XNNPACK cannot run the model
    std::unique_ptr<XnnpackNetwork> xnnpack_; // otherwise
    cv::Mat input_;
    std::vector<cv::Mat> inputPlanes_; // views of input_
    bool hasReportedFailure_ = false;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::vision

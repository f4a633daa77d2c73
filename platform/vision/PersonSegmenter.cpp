/*
 * Turns a picture into a person mask by scaling it to the model's input, running the network and
 * converting its probabilities to bytes. load() accepts a model only if its shapes fit what
 * segment() relies on.
 */
#include "vision/PersonSegmenter.h"

#include "vision/AreaReduction.h"
#include "vision/FaceDetector.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace orvello::vision {

std::unique_ptr<PersonSegmenter> PersonSegmenter::load(const std::filesystem::path& path,
                                                       std::string& error)
{
    auto network = NeuralNetwork::load(path, error);
    if (!network) {
        return nullptr;
    }
    const auto& shapes = network->outputShapes();
    // segment() views the one output as a plane of the input's size, so the element count must
    // match, 36864 for 256 × 144.
    if (network->inputChannels() != 3 || shapes.size() != 1 ||
        elementCount(shapes[0]) != std::int64_t(network->inputWidth()) * network->inputHeight()) {
        error = "not a selfie segmentation model (unexpected input or outputs)";
        return nullptr;
    }
    return std::unique_ptr<PersonSegmenter>(new PersonSegmenter(std::move(network)));
}

PersonSegmenter::PersonSegmenter(std::unique_ptr<NeuralNetwork> network)
    : network_(std::move(network))
{
}

bool PersonSegmenter::segment(const cv::Mat& bgra, cv::Mat& mask)
{
    const auto use = useChecker_.use();
    // A mask of another size or type would make convertTo() allocate new memory and leave the
    // caller's buffer unwritten.
    if (bgra.empty() || bgra.type() != CV_8UC4 || mask.type() != CV_8UC1 ||
        mask.cols != maskWidth() || mask.rows != maskHeight()) {
        return false;
    }
    reduceByArea(bgra, cv::Size(maskWidth(), maskHeight()), scaled_, reduced_);
    fillInputPlanes(*network_, scaled_, true, 1.0f / 255.0f, 0.0f);
    if (!network_->run(outputs_)) {
        return false;
    }
    // The model ends in a sigmoid: probabilities 0..1.
    const cv::Mat probabilities(maskHeight(), maskWidth(), CV_32F, outputs_[0].ptr<float>());
    // Values are rounded and saturated: 0.2 becomes 51 and 1.0 becomes 255.
    probabilities.convertTo(mask, CV_8U, 255.0);
    return true;
}

} // namespace orvello::vision

/*
 * Loads a model file, converts it into an OpenCV network and runs it on one input blob that is
 * allocated once. Callers fill the blob through its planes, then call run(), which turns OpenCV
 * exceptions into a false result.
 */
#include "vision/NeuralNetwork.h"

#include "foundation/Log.h"

namespace orvello::vision {

namespace {

const Logger& log()
{
    // The logger is never destroyed, so it stays usable while other statics are torn down at exit.
    static const Logger& logger = *new Logger("io.orvello.vision", "NeuralNetwork");
    return logger;
}

} // namespace

std::unique_ptr<NeuralNetwork> NeuralNetwork::load(const std::filesystem::path& path,
                                                   std::string& error)
{
    auto model = TfliteModel::load(path, error);
    if (!model) {
        return nullptr;
    }
    auto network = TfliteImporter::import(*model);
    if (!network) {
        error = network.error().message;
        return nullptr;
    }
    return std::unique_ptr<NeuralNetwork>(new NeuralNetwork(std::move(*network)));
}

NeuralNetwork::NeuralNetwork(TfliteNetwork network) : network_(std::move(network))
{
    // The model's shape is [1, H, W, C], while the blob is laid out [1, C, H, W].
    const int sizes[] = {1, inputChannels(), inputHeight(), inputWidth()};
    input_.create(4, sizes, CV_32F);
    input_.setTo(0);
}

cv::Mat NeuralNetwork::inputPlane(int channel)
{
    const auto use = useChecker_.use();
    // Planes lie one after another: for 256 × 144, plane 1 starts 36864 floats in.
    return cv::Mat(inputHeight(), inputWidth(), CV_32F,
                   input_.ptr<float>() + std::size_t(channel) * inputHeight() * inputWidth());
}

bool NeuralNetwork::run(std::vector<cv::Mat>& outputs)
{
    const auto use = useChecker_.use();
    try {
        network_.net.setInput(input_);
        network_.net.forward(outputs, network_.outputNames);
        return outputs.size() == network_.outputNames.size();
    } catch (const cv::Exception& exception) {
        if (!hasReportedFailure_) {
            hasReportedFailure_ = true;
            log().error("inference failed: %s", exception.what());
        }
        return false;
    }
}

} // namespace orvello::vision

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
                                                   std::string& error, InferenceBackend preferred)
{
    auto model = TfliteModel::load(path, error);
    if (!model) {
        return nullptr;
    }
    if (preferred == InferenceBackend::Xnnpack) {
        auto xnnpack = XnnpackNetwork::build(*model);
        if (xnnpack) {
            return std::unique_ptr<NeuralNetwork>(new NeuralNetwork(*model, std::move(*xnnpack)));
        }
        log().info("%s runs on OpenCV: %s", path.filename().c_str(),
                   xnnpack.error().message.c_str());
    }
    auto network = TfliteImporter::import(*model);
    if (!network) {
        error = network.error().message;
        return nullptr;
    }
    return std::unique_ptr<NeuralNetwork>(new NeuralNetwork(std::move(*network)));
}

NeuralNetwork::NeuralNetwork(const TfliteModel& model, std::unique_ptr<XnnpackNetwork> xnnpack)
    : inputShape_(model.tensors()[std::size_t(model.inputs()[0])].shape),
      xnnpack_(std::move(xnnpack))
{
    for (int output : model.outputs()) {
        outputShapes_.push_back(model.tensors()[std::size_t(output)].shape);
    }
    allocateInput();
}

NeuralNetwork::NeuralNetwork(TfliteNetwork network)
    : inputShape_(network.inputShape), outputShapes_(network.outputShapes),
      opencv_(std::move(network))
{
    allocateInput();
}

void NeuralNetwork::allocateInput()
{
    const int sizes[] = {1, inputChannels(), inputHeight(), inputWidth()};
    input_.create(4, sizes, CV_32F);
    input_.setTo(0);
    for (int c = 0; c < inputChannels(); ++c) {
        inputPlanes_.push_back(inputPlane(c));
    }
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
    return xnnpack_ ? runXnnpack(outputs) : runOpenCv(outputs);
}

bool NeuralNetwork::runOpenCv(std::vector<cv::Mat>& outputs)
{
    try {
        opencv_->net.setInput(input_);
        opencv_->net.forward(outputs, opencv_->outputNames);
        return outputs.size() == opencv_->outputNames.size();
    } catch (const cv::Exception& exception) {
        reportFailure(exception.what());
        return false;
    }
}

// The planes interleave into XNNPACK's NHWC input; the outputs are views
// of its buffers.
bool NeuralNetwork::runXnnpack(std::vector<cv::Mat>& outputs)
{
    cv::Mat interleaved(inputHeight(), inputWidth(), CV_32FC(inputChannels()),
                        xnnpack_->input().data());
    cv::merge(inputPlanes_, interleaved);
    if (!xnnpack_->run()) {
        reportFailure("XNNPACK failed");
        return false;
    }
    outputs.resize(xnnpack_->outputCount());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::span<const float> output = xnnpack_->output(i);
        outputs[i] = cv::Mat(1, int(output.size()), CV_32F, const_cast<float*>(output.data()));
    }
    return true;
}

void NeuralNetwork::reportFailure(const char* what)
{
    if (!hasReportedFailure_) {
        hasReportedFailure_ = true;
        log().error("inference failed: %s", what);
    }
}

} // namespace orvello::vision

#include "vision/TfliteImporter.h"

#include "vision/TfliteActivations.h"
#include "vision/TfliteGraph.h"
#include "vision/TfliteOperands.h"
#include "vision/TfliteOperators.h"

#include <array>
#include <cerrno>
#include <opencv2/core.hpp>

namespace orvello::vision {

namespace {

// Builds the network: the input blob, every operator in the model's order,
// and the outputs back in NHWC order where the layouts differ.
TfliteNetwork build(const TfliteModel& model)
{
    const int input = checkModelInterface(model);
    registerTfliteActivations();
    TfliteGraph graph(model);
    const TfliteTensor& inputTensor = graph.tensor(input);
    graph.setInput(input);

    int index = 0;
    for (const TfliteOperator& op : model.operators()) {
        graph.beginOperator("op" + std::to_string(index++));
        addTfliteOperator(graph, op);
    }

    TfliteNetwork network;
    network.inputShape = inputTensor.shape;
    for (int output : model.outputs()) {
        TfliteValue value = graph.activation(output);
        const std::vector<int>& shape = graph.shapeOf(output);
        if (value.isNchw && needsTflitePermute(shape)) {
            cv::dnn::LayerParams params;
            params.set("order", cv::dnn::DictValue::arrayInt(std::array{0, 2, 3, 1}.data(), 4));
            value = graph.addLayer("Permute", params, {value}, "_nhwc" + std::to_string(output));
        }
        network.outputNames.push_back(graph.layerName(value.layerId));
        if (value.outputIndex != 0) {
            throw TfliteImportFailure{"unsupported output"};
        }
        network.outputShapes.push_back(shape);
    }
    cv::dnn::Net& net = graph.net();
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    network.net = net;
    return network;
}

// Runs the network once on zeros and checks that every output has the
// declared number of elements.
Result<void> dryRun(TfliteNetwork& network)
{
    const auto& s = network.inputShape;
    // Reorders NHWC to NCHW: a declared [1,224,192,3] becomes {1,3,224,192}.
    const int sizes[] = {1, s[3], s[1], s[2]};
    cv::Mat input(4, sizes, CV_32F, cv::Scalar(0));
    network.net.setInput(input);
    std::vector<cv::Mat> outputs;
    network.net.forward(outputs, network.outputNames);
    if (outputs.size() != network.outputShapes.size()) {
        return Error{EINVAL, "network yields the wrong number of outputs"};
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Compares element counts, not shapes, because unit dimensions may sit elsewhere in the
        // blob.
        if (std::int64_t(outputs[i].total()) != elementCount(network.outputShapes[i]) ||
            outputs[i].type() != CV_32F) {
            return Error{EINVAL, "network output " + std::to_string(i) + " has the wrong size"};
        }
    }
    return {};
}

} // namespace

Result<TfliteNetwork> TfliteImporter::import(const TfliteModel& model)
{
    // TfliteImportFailure is not a std::exception, so it needs its own handler. cv::Exception is
    // one, so its handler must precede the general one.
    try {
        TfliteNetwork network = build(model);
        if (Result<void> ran = dryRun(network); !ran) {
            return std::move(ran).error();
        }
        return network;
    } catch (const TfliteImportFailure& failure) {
        return Error{EINVAL, failure.reason};
    } catch (const cv::Exception& exception) {
        return Error{EINVAL, std::string("OpenCV rejected the network: ") + exception.what()};
    } catch (const std::exception& exception) {
        return Error{EINVAL, std::string("import failed: ") + exception.what()};
    }
}

} // namespace orvello::vision

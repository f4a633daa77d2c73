#pragma once

#include "foundation/Result.h"
#include "vision/TfliteModel.h"

#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

namespace orvello::vision {

// A network built from a TensorFlow Lite model, ready to run on OpenCV's CPU
// backend.
//
// The input blob is NCHW ([1, C, H, W], float32) for the model's NHWC input
// [1, H, W, C]. Each output blob holds the model's output tensor's elements
// in the model's own (row-major NHWC) order; only its shape may differ from
// the declared one by the placement of unit dimensions.
struct TfliteNetwork {
    cv::dnn::Net net;
    std::vector<int> inputShape;                // as declared: [1, H, W, C]
    std::vector<std::string> outputNames;       // layer names, in the model's output order
    std::vector<std::vector<int>> outputShapes; // as declared
};

// Turns a parsed TensorFlow Lite model into an OpenCV DNN network.
//
// Handles one float32 subgraph with the operators CONV_2D, DEPTHWISE_CONV_2D,
// PAD, ADD, MUL, RELU, PRELU, HARD_SWISH, LOGISTIC, MEAN (over height and
// width), MAX_POOL_2D, AVERAGE_POOL_2D, RESIZE_BILINEAR, RESHAPE,
// CONCATENATION, DEQUANTIZE of constants (folded into float32 weights) and the
// custom Convolution2DTransposeBias. Activations are kept in OpenCV's NCHW
// layout; weights are converted from NHWC. Every operator's operands are
// checked against the shapes the model declares, and a dry run at the end
// checks the outputs, so a model that imports also runs.
//
// The operators are translated by addTfliteOperator() onto a TfliteGraph;
// this driver checks the model's input and outputs around them.
//
// Stateless; thread-safe.
class TfliteImporter {
public:
    // The network, or for a model outside the handled set an Error with code
    // EINVAL and a one-line reason.
    static Result<TfliteNetwork> import(const TfliteModel& model);
};

} // namespace orvello::vision

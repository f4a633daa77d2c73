#pragma once

#include "vision/TfliteModel.h"

#include <cstdint>
#include <map>
#include <opencv2/dnn.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvello::vision {

// Limits on operator parameters; real models stay far below them and they
// keep a hostile file from asking OpenCV for absurd work.
inline constexpr int kMaxTfliteKernel = 64;
inline constexpr int kMaxTfliteStride = 16;
inline constexpr int kMaxTfliteDilation = 16;
inline constexpr int kMaxTflitePadding = 4096;

// Why a model cannot be imported. Thrown by the graph's checks and the
// operator translations; the import driver turns it into its error.
struct TfliteImportFailure {
    std::string reason;
};

// Where an activation tensor lives in the network. A four-dimensional NHWC
// tensor is kept as an NCHW blob (isNchw); any other tensor is kept with
// the model's own shape and element order.
struct TfliteValue {
    int layerId = -1;
    int outputIndex = 0;
    bool isNchw = false;
};

// Output size and padding of one spatial axis of a window operator.
struct TfliteWindow {
    int padBefore = 0;
    int padAfter = 0;
    int output = 0;
};

// An IEEE 754 half-precision value as a float (subnormals, infinities and
// NaN included).
float halfToFloat(std::uint16_t half);

// Whether an NHWC tensor of this shape is laid out differently as NCHW: it
// has both more than one channel and more than one position.
bool needsTflitePermute(const std::vector<int>& shape);

// "[1,2,3]".
std::string tfliteShapeText(const std::vector<int>& shape);

// The OpenCV network under construction from one model: the model's
// tensors, where each activation lives in the network, constants decoded to
// float32 (float16 ones and folded DEQUANTIZE results included), and the
// checks and layer helpers every operator translation uses. Every check
// throws TfliteImportFailure naming the current operator.
//
// Used by one import at a time, on the importing thread.
class TfliteGraph {
public:
    explicit TfliteGraph(const TfliteModel& model);

    const TfliteModel& model() const { return model_; }
    cv::dnn::Net& net() { return net_; }
    const TfliteTensor& tensor(int index) const { return model_.tensors()[std::size_t(index)]; }
    const std::vector<int>& shapeOf(int index) const { return tensor(index).shape; }

    // Names the operator whose layers come next and whose failures follow.
    void beginOperator(std::string name) { opName_ = std::move(name); }

    [[noreturn]] void fail(const std::string& what) const;
    void require(bool condition, const char* what) const;
    void requireShape(int index, const std::vector<int>& expected) const;
    void requireOperands(const TfliteOperator& op, std::size_t minInputs,
                         std::size_t maxInputs) const;

    // The computed value of a tensor; fails if no operator wrote it yet.
    TfliteValue activation(int index) const;
    // The same, for a [1, H, W, C] activation kept as NCHW.
    TfliteValue activation4d(int index) const;

    bool isConstant(int index) const;
    bool isWritten(int index) const { return values_[std::size_t(index)].has_value(); }
    // A constant float tensor, flat, in the model's element order.
    std::vector<float> constantFloats(int index) const;
    std::vector<int> constantInts(int index) const;
    // Records the float32 values of a tensor computed at import time.
    void setFoldedConstant(int index, std::vector<float> values);

    // Adds a layer named after the current operator; its output takes the
    // layout of its first input.
    TfliteValue addLayer(const std::string& type, cv::dnn::LayerParams& params,
                         const std::vector<TfliteValue>& inputs, const std::string& suffix = {});
    const std::string& layerName(int layerId) const { return layerNames_.at(layerId); }

    // Marks the model's input tensor as the network's input blob.
    void setInput(int index);
    void setOutput(int index, TfliteValue value);

    // Adds the fused activation of an operator, if any.
    TfliteValue fuseActivation(TfliteValue value, std::int8_t activationType);

    // Output size and padding of one spatial axis, as TensorFlow Lite
    // computes them: SAME pads the total evenly with the odd pixel after.
    TfliteWindow window(int input, int kernel, int stride, int dilation,
                        TflitePadding padding) const;
    // Sets the padding of an OpenCV convolution or pooling layer.
    void setWindowParams(cv::dnn::LayerParams& params, const TfliteWindow& rows,
                         const TfliteWindow& columns, bool isDilated) const;

private:
    const TfliteModel& model_;
    cv::dnn::Net net_;
    std::vector<std::optional<TfliteValue>> values_;
    std::vector<std::optional<std::vector<float>>> constants_;
    std::map<int, std::string> layerNames_;
    std::string opName_;
};

} // namespace orvello::vision

#pragma once

#include "vision/TfliteGraph.h"
#include "vision/TfliteModel.h"

#include <array>

namespace orvello::vision {

// The checks of an operator's operands and options that both translations
// (OpenCV DNN and XNNPACK) share, so that both accept the same models and
// refuse the others for the same reason. Each function checks the shapes
// the model declares, output included, and returns what the translation
// needs; a translation first looks up the operator's activations (which
// fails for a tensor not computed yet) and then calls its check. Every
// failure throws TfliteImportFailure through `graph`.
//
// Stateless; used on the importing thread.

// The model's interface: one input, a float32 [1, H, W, C] activation, and
// at least one output. Returns the input's tensor index.
int checkModelInterface(const TfliteModel& model);

// DEQUANTIZE of a constant, done at import: its output becomes a float32
// constant of the graph.
void foldDequantize(TfliteGraph& graph, const TfliteOperator& op);

// CONV_2D or DEPTHWISE_CONV_2D on a [1, H, W, C] input.
struct TfliteConvolution {
    TfliteWindow rows;
    TfliteWindow columns;
    int channels = 0;    // of the input
    int outChannels = 0; // depthwise: channels × multiplier
    int kernelH = 0;
    int kernelW = 0;
    int biasTensor = -1; // -1 for none
};
TfliteConvolution checkConvolution(const TfliteGraph& graph, const TfliteOperator& op,
                                   bool isDepthwise);

// The custom Convolution2DTransposeBias: the full result trimmed evenly to
// SAME's size (VALID keeps it all).
struct TfliteTransposedConvolution {
    int strideH = 1;
    int strideW = 1;
    int kernelH = 0;
    int kernelW = 0;
    int padH = 0; // on each side
    int padW = 0;
    int inChannels = 0;
    int outChannels = 0;
};
TfliteTransposedConvolution checkTransposedConvolution(const TfliteGraph& graph,
                                                       const TfliteOperator& op);

// MAX_POOL_2D or AVERAGE_POOL_2D.
struct TflitePooling {
    TfliteWindow rows;
    TfliteWindow columns;
};
TflitePooling checkPooling(const TfliteGraph& graph, const TfliteOperator& op);

// PAD: before and after, for N, H, W and C in turn.
std::array<int, 8> checkPad(const TfliteGraph& graph, const TfliteOperator& op);

// ADD or MUL: the operand with the output's shape first; `b` is either of
// the same shape or per channel ([C] or [1, 1, 1, C]) of a [1, H, W, C] `a`.
struct TfliteBinary {
    int a = -1;
    int b = -1;
    bool isPerChannel = false;
};
TfliteBinary checkBinary(const TfliteGraph& graph, const TfliteOperator& op);

// Elementwise operators of one input (RELU, LOGISTIC, HARD_SWISH).
void checkUnary(const TfliteGraph& graph, const TfliteOperator& op);

// PRELU with one slope per channel: the number of channels.
int checkPrelu(const TfliteGraph& graph, const TfliteOperator& op);

// MEAN over height and width of a [1, H, W, C] input: the number of
// channels. The output is [1, 1, 1, C], or [1, C] without kept dimensions.
int checkMean(const TfliteGraph& graph, const TfliteOperator& op);

// RESIZE_BILINEAR: the new height and width.
std::array<int, 2> checkResize(const TfliteGraph& graph, const TfliteOperator& op);

// RESHAPE (the element count kept).
void checkReshape(const TfliteGraph& graph, const TfliteOperator& op);

// CONCATENATION: the axis, counted from the front.
int checkConcatenation(const TfliteGraph& graph, const TfliteOperator& op);

} // namespace orvello::vision

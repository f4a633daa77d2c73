#pragma once

#include "vision/TfliteGraph.h"
#include "vision/TfliteModel.h"

namespace orvello::vision {

// Translates one TensorFlow Lite operator into OpenCV DNN layers of `graph`:
// checks its operands against the shapes the model declares, converts its
// weights from NHWC, and records its output tensor. Throws
// TfliteImportFailure for an operator outside the handled set.
//
// Used by one import at a time, on the importing thread.
void addTfliteOperator(TfliteGraph& graph, const TfliteOperator& op);

} // namespace orvello::vision

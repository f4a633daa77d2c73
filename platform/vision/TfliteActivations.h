#pragma once

namespace orvello::vision {

// Layer types for the two activations that OpenCV's own layers compute one
// element at a time: hard swish and the logistic function. These compute
// whole vectors of elements at once, in place, split over OpenCV's threads
// for large tensors, and give the same values to float rounding.
inline constexpr const char* kTfliteHardSwishLayer = "OrvelloHardSwish";
inline constexpr const char* kTfliteLogisticLayer = "OrvelloLogistic";

// Makes the layer types above known to OpenCV DNN. Safe to call from any
// thread, any number of times; the first call registers them.
void registerTfliteActivations();

} // namespace orvello::vision

#pragma once

#include "ReferenceOps.h"
#include "TestModelBuilder.h"
#include "foundation/Result.h"
#include "vision/NeuralNetwork.h"
#include "vision/TfliteImporter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvello::vision::testing {

// What a float really holds after a round trip through float16.
float halfValue(std::uint16_t half);

// The values a float16 constant really holds.
Tensor roundedToHalf(Tensor t);

// A weight tensor in the model: float16 behind a DEQUANTIZE (as the real
// models store them) or plain float32.
int addWeights(TestModelBuilder& b, const Tensor& t, bool isHalf);

// Both backends, for tests that hold for each.
inline constexpr InferenceBackend kBackends[] = {InferenceBackend::OpenCv,
                                                 InferenceBackend::Xnnpack};
const char* backendName(InferenceBackend backend);

// Parses a model's bytes, builds it on one backend and runs it on an NHWC
// input: the outputs flat in NHWC order, or the parse or build Error.
Result<std::vector<std::vector<float>>> runModel(const std::vector<std::uint8_t>& bytes,
                                                 const Tensor& input, InferenceBackend backend);

// Expects every element within a relative 1e-4 of the reference.
void expectClose(const std::vector<float>& actual, const Tensor& expected, const std::string& what);

} // namespace orvello::vision::testing

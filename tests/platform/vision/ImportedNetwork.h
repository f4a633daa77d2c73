#pragma once

#include "ReferenceOps.h"
#include "TestModelBuilder.h"
#include "foundation/Result.h"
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

// Parses and imports a model's bytes; a parse failure comes back as an Error
// too.
Result<TfliteNetwork> importModel(const std::vector<std::uint8_t>& bytes);

// Runs a network on an NHWC input; outputs come back flat in NHWC order.
std::vector<std::vector<float>> run(TfliteNetwork& network, const Tensor& input);

// Expects every element within a relative 1e-4 of the reference.
void expectClose(const std::vector<float>& actual, const Tensor& expected, const std::string& what);

} // namespace orvello::vision::testing

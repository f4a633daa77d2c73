#pragma once

#include "foundation/Result.h"
#include "foundation/ThreadChecks.h"
#include "vision/TfliteModel.h"

#include <memory>
#include <span>
#include <vector>

struct xnn_runtime;

namespace orvello::vision {

// A TensorFlow Lite model translated into an XNNPACK subgraph, run on the
// calling thread without a thread pool.
//
// XNNPACK keeps activations in the model's own NHWC layout, so the input and
// each output are the model's tensors element for element. The operator set
// is the OpenCV importer's, with one limit: a CONCATENATION must produce a
// model output and join its parts along an axis with only unit dimensions
// before it. Its parts are then consecutive in the output, so each is written
// in place and the join costs nothing (the face detector's two heads).
//
// The runtime's buffers are set up once; run() allocates nothing.
//
// Thread-bound: one thread at a time.
class XnnpackNetwork {
public:
    // The network, or for a model outside the handled set, or a processor
    // XNNPACK does not support, an Error with a one-line reason.
    static Result<std::unique_ptr<XnnpackNetwork>> build(const TfliteModel& model);

    ~XnnpackNetwork();
    XnnpackNetwork(const XnnpackNetwork&) = delete;
    XnnpackNetwork& operator=(const XnnpackNetwork&) = delete;

    // The model's [1, H, W, C] input; fill it before run().
    std::span<float> input() { return {inputData(), inputCount_}; }
    // Output i of the model, valid until the next run().
    std::span<const float> output(std::size_t index) const;
    std::size_t outputCount() const { return outputs_.size(); }

    // Runs the network; false if XNNPACK reports a failure.
    bool run();

private:
    XnnpackNetwork() = default;
    friend class XnnpackSubgraph;

    struct RuntimeDeleter {
        void operator()(xnn_runtime* runtime) const;
    };
    struct Output {
        std::size_t offset = 0; // in floats, in outputBuffer_
        std::size_t count = 0;
    };

    float* inputData() { return inputBuffer_.data(); }

    // Constant tensors the runtime reads, owned for its lifetime.
    std::vector<std::vector<float>> constants_;
    std::vector<float> inputBuffer_;
    std::size_t inputCount_ = 0;
    std::vector<float> outputBuffer_;
    std::vector<Output> outputs_;
    std::unique_ptr<xnn_runtime, RuntimeDeleter> runtime_;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::vision

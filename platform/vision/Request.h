#pragma once

namespace orvello::vision {

// An image analysis request. A request is filled by a
// SequenceRequestHandler's perform() and read afterwards through the
// concrete class's results().
//
// Thread-bound: a request is used by one thread at a time, like the handler
// that performs it.
class Request {
public:
    enum class Kind { faceRectangles, faceLandmarks, personSegmentation };

    virtual ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    Kind kind() const { return kind_; }

protected:
    explicit Request(Kind kind) : kind_(kind) {}

private:
    Kind kind_;
};

} // namespace orvello::vision

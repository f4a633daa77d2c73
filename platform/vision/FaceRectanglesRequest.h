#pragma once

#include "vision/FaceObservation.h"
#include "vision/Request.h"

#include <vector>

namespace orvello::vision {

// Finds faces: one observation with a bounding box per face, most
// confident first. Observations carry no landmarks.
//
// Thread-bound (see Request).
class FaceRectanglesRequest : public Request {
public:
    FaceRectanglesRequest() : Request(Kind::faceRectangles) {}

    // The faces of the last perform(); empty before it or on failure.
    const std::vector<FaceObservation>& results() const { return results_; }

private:
    friend class SequenceRequestHandler;
    std::vector<FaceObservation> results_;
};

} // namespace orvello::vision

#pragma once

#include "vision/FaceObservation.h"
#include "vision/Request.h"

#include <vector>

namespace orvello::vision {

// Finds faces with their landmarks (eye outlines, the face mesh), yaw and
// roll. The bounding box of each observation is the face rectangle, as a
// face rectangles request reports it for the same face: the detector's box
// on frames where the detector runs, moved and scaled with the mesh in
// between. So framing follows the same box whether landmarks are asked for
// or not. Up to SequenceRequestHandler::kMaxLandmarkFaces faces.
//
// Thread-bound (see Request).
class FaceLandmarksRequest : public Request {
public:
    FaceLandmarksRequest() : Request(Kind::faceLandmarks) {}

    // The faces of the last perform(); empty before it or on failure.
    const std::vector<FaceObservation>& results() const { return results_; }

private:
    friend class SequenceRequestHandler;
    std::vector<FaceObservation> results_;
};

} // namespace orvello::vision

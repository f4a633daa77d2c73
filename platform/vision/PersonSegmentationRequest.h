#pragma once

#include "foundation/FourCharCode.h"
#include "media/PixelBuffer.h"
#include "vision/PixelBufferObservation.h"
#include "vision/Request.h"

#include <vector>

namespace orvello::vision {

// Separates people from the background. The result is one mask at the
// segmentation model's resolution (256 × 144), 255 on a person and 0
// elsewhere, rows top-down like the frame; scale it to the frame to use it.
//
// Made once and reused for every frame: the request recycles its mask buffer
// when nobody else holds the previous one.
//
// Thread-bound (see Request).
class PersonSegmentationRequest : public Request {
public:
    enum class QualityLevel { accurate = 0, balanced = 1, fast = 2 };

    PersonSegmentationRequest() : Request(Kind::personSegmentation) {}

    // Every level runs the same model; the setting is kept for callers that
    // state it.
    QualityLevel qualityLevel() const { return qualityLevel_; }
    void setQualityLevel(QualityLevel level) { qualityLevel_ = level; }

    // Only one-component 8-bit masks ('L008') are produced; perform() fails
    // the request for any other format.
    FourCharCode outputPixelFormat() const { return outputPixelFormat_; }
    void setOutputPixelFormat(FourCharCode format) { outputPixelFormat_ = format; }

    // The mask of the last perform(): one observation, or none on failure.
    const std::vector<PixelBufferObservation>& results() const { return results_; }

private:
    friend class SequenceRequestHandler;
    QualityLevel qualityLevel_ = QualityLevel::balanced;
    FourCharCode outputPixelFormat_ = media::kPixelFormatOneComponent8;
    std::vector<PixelBufferObservation> results_;
};

} // namespace orvello::vision

#pragma once

#include "foundation/ThreadChecks.h"
#include "media/PixelBuffer.h"
#include "vision/Orientation.h"
#include "vision/Request.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvello::dispatch {
class SerialQueue;
}

namespace orvello::vision {

class FaceDetector;
class FaceLandmarker;
class PersonSegmenter;
class FaceRectanglesRequest;
class FaceLandmarksRequest;
class PersonSegmentationRequest;
struct FaceDetection;
struct FaceRegion;

// Performs requests on a sequence of frames. It keeps the models loaded for
// its whole life (each is loaded on first use) and carries state from frame
// to frame: while the face mesh follows the faces, face landmarks requests
// skip the detector and only run it every kRedetectionInterval frames, or at
// once when a face is lost.
//
// Model files live in one directory: kFaceDetectionModel,
// kFaceLandmarkModel and kPersonSegmentationModel. A file that is missing
// or unreadable is reported with one log line naming it; requests that need
// it then yield no results, every time, without further lines.
//
// Frames are 32-bit BGRA, rows top-down. Results are in the coordinates of
// the frame turned upright by the given orientation.
//
// Thread-bound: create it anywhere, then use it from one thread at a time
// (the pipeline's video processing queue).
class SequenceRequestHandler {
public:
    static constexpr const char* kFaceDetectionModel = "face_detection_short_range.tflite";
    static constexpr const char* kFaceLandmarkModel = "face_landmark.tflite";
    static constexpr const char* kPersonSegmentationModel = "selfie_segmentation_landscape.tflite";

    // At most this many faces get landmarks in one frame.
    static constexpr std::size_t kMaxLandmarkFaces = 4;
    // While faces are tracked, the detector still runs every this many
    // frames to pick up new faces.
    static constexpr int kRedetectionInterval = 15;

    // The "models" folder of the application's resources.
    static std::filesystem::path defaultModelDirectory();

    explicit SequenceRequestHandler(std::filesystem::path modelDirectory = defaultModelDirectory());
    ~SequenceRequestHandler();
    SequenceRequestHandler(const SequenceRequestHandler&) = delete;
    SequenceRequestHandler& operator=(const SequenceRequestHandler&) = delete;

    // Performs the requests, in order, on one frame. Each request's previous
    // results are replaced. True if every request could be performed; a
    // failed request has empty results (and the others still run). No
    // faces, or no person, is not a failure. An empty list is a frame of
    // the sequence too: a frame that asks for nothing ends a run of face
    // rectangles frames (see setFaceDetectionInterval).
    bool perform(std::span<Request* const> requests, const media::PixelBuffer& frame,
                 Orientation orientation = Orientation::up);
    bool perform(std::initializer_list<Request*> requests, const media::PixelBuffer& frame,
                 Orientation orientation = Orientation::up);
    // The same on a BGRA matrix (CV_8UC4), which the handler only reads.
    bool perform(std::span<Request* const> requests, const cv::Mat& frame,
                 Orientation orientation = Orientation::up);
    bool perform(std::initializer_list<Request*> requests, const cv::Mat& frame,
                 Orientation orientation = Orientation::up);

    const std::filesystem::path& modelDirectory() const { return modelDirectory_; }

    // How often face rectangles requests run the detector: on every frame
    // (1, the default), or on every n-th frame of a run of frames, the ones in
    // between answered with the boxes of the last detection. A frame counts
    // as part of the run when the frame before it had a face rectangles
    // request too, came at most `longestGap` earlier (a few frames at camera
    // rates), and had the same size and orientation; any other frame is
    // detected afresh. Values below 1 count as 1.
    static constexpr std::chrono::milliseconds kLongestReuseGap{100};
    void setFaceDetectionInterval(int frames,
                                  std::chrono::milliseconds longestGap = kLongestReuseGap)
    {
        faceDetectionInterval_ = std::max(frames, 1);
        longestReuseGap_ = longestGap;
    }
    int faceDetectionInterval() const { return faceDetectionInterval_; }

private:
    enum class LoadState { notTried, loaded, failed };

    bool ensureDetector();
    bool ensureLandmarker();
    bool ensureSegmenter();
    bool performFaceRectangles(FaceRectanglesRequest& request, const cv::Mat& image,
                               Orientation orientation);
    bool performFaceLandmarks(FaceLandmarksRequest& request, const cv::Mat& image);
    bool performSegmentation(PersonSegmentationRequest& request, const cv::Mat& image);
    const std::vector<FaceDetection>& detections(const cv::Mat& image);
    void reportOnce(bool& hasReported, const char* format, const std::string& detail);

    std::filesystem::path modelDirectory_;
    std::unique_ptr<FaceDetector> detector_;
    std::unique_ptr<FaceLandmarker> landmarker_;
    std::unique_ptr<PersonSegmenter> segmenter_;
    LoadState detectorState_ = LoadState::notTried;
    LoadState landmarkerState_ = LoadState::notTried;
    LoadState segmenterState_ = LoadState::notTried;

    // Per frame: the detector's faces, once computed.
    bool hasDetections_ = false;
    std::vector<FaceDetection> detections_;

    // Tracking from frame to frame. For each tracked face, where its
    // detector box lies relative to the box around its mesh (left, top,
    // width, height as fractions of the mesh box), from its last detection.
    std::vector<FaceRegion> trackedRegions_;
    std::vector<std::optional<cv::Rect2f>> trackedFaceBoxes_;
    cv::Size trackedFrameSize_;
    int framesSinceDetection_ = 0;

    // Face rectangles between detections: the boxes of the last detection,
    // on which frame of the run they are, and what that frame was like.
    struct RecentRectangles {
        std::vector<FaceDetection> detections;
        int framesSinceDetection = 0;
        cv::Size frameSize;
        Orientation orientation = Orientation::up;
        std::chrono::steady_clock::time_point performedAt;
        std::uint64_t performCount = 0; // the perform() call that answered them
    };
    int faceDetectionInterval_ = 1;
    std::chrono::milliseconds longestReuseGap_ = kLongestReuseGap;
    std::optional<RecentRectangles> recentRectangles_;
    std::uint64_t performCount_ = 0;
    cv::Mat orientedFrame_;
    // Segments the frame while the faces are found; made on first need.
    std::unique_ptr<dispatch::SerialQueue> segmentationQueue_;
    bool hasReportedFrameFormat_ = false;
    bool hasReportedMaskFormat_ = false;
    bool hasReportedMaskBuffer_ = false;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

} // namespace orvello::vision

#include "vision/SequenceRequestHandler.h"

#include "dispatch/SerialQueue.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "vision/FaceDetector.h"
#include "vision/FaceLandmarker.h"
#include "vision/FaceLandmarksRequest.h"
#include "vision/FaceRectanglesRequest.h"
#include "vision/PersonSegmentationRequest.h"
#include "vision/PersonSegmenter.h"

#include <algorithm>
#include <cmath>
#include <latch>
#include <opencv2/core.hpp>
#include <optional>
#include <utility>

namespace orvello::vision {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.vision", "SequenceRequestHandler");
    return logger;
}

// Pixels (top-left origin) of an image of the given size to a normalised
// rectangle with the origin at the bottom-left, clipped to the image.
Rect normalizedRect(const cv::Rect2f& box, cv::Size size)
{
    // Edges are clamped before the size is taken, so a box wholly outside collapses to zero width
    // or height. In a 1280 × 720 image, a box at (320, 72) of 320 × 360 has its edges at 0.25,
    // 0.5, 0.1 and 0.6, which gives x 0.25, y 0.4, width 0.25 and height 0.5.
    const double left = std::clamp(double(box.x) / size.width, 0.0, 1.0);
    const double right = std::clamp(double(box.x + box.width) / size.width, 0.0, 1.0);
    const double top = std::clamp(double(box.y) / size.height, 0.0, 1.0);
    const double bottom = std::clamp(double(box.y + box.height) / size.height, 0.0, 1.0);
    return Rect{left, 1.0 - bottom, right - left, bottom - top};
}

// Flips y like normalizedRect() but does not clip: mesh points beyond the image's edge keep values
// below 0 or above 1, so the face's shape is preserved.
Point normalizedPoint(const cv::Point3f& point, cv::Size size)
{
    return Point{double(point.x) / size.width, 1.0 - double(point.y) / size.height};
}

// Picks mesh points in the order of the index list, so an eye outline keeps its sequence. The
// indices must be below FaceMesh::kPointCount, as they are not checked.
template <std::size_t N>
FaceLandmarkRegion2D region(const FaceMesh& mesh, const std::array<int, N>& indices, cv::Size size)
{
    std::vector<Point> points;
    points.reserve(N);
    for (int index : indices) {
        points.push_back(normalizedPoint(mesh.points[std::size_t(index)], size));
    }
    return FaceLandmarkRegion2D(std::move(points));
}

// The smallest upright box around the mesh points, in pixels. It may reach past the image, and it
// is the reference for the relative face boxes below.
cv::Rect2f meshBounds(const FaceMesh& mesh)
{
    float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
    for (const cv::Point3f& p : mesh.points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    return cv::Rect2f(minX, minY, maxX - minX, maxY - minY);
}

// Intersection over union, from 0 for separate boxes to 1 for equal ones. Two 100 × 100 boxes
// shifted by 50 pixels share 5000 of 15000, about 0.33; shifted by 60 they share 0.25. The
// callers' limit of 0.3 lies between the two.
float overlap(const cv::Rect2f& a, const cv::Rect2f& b)
{
    const float intersection = (a & b).area();
    const float united = a.area() + b.area() - intersection;
    return united > 0 ? intersection / united : 0.0f;
}

// The region's square without its turn, which is close enough for an overlap test.
cv::Rect2f regionBounds(const FaceRegion& region)
{
    return cv::Rect2f(region.center.x - region.size / 2, region.center.y - region.size / 2,
                      region.size, region.size);
}

// A face box as fractions of the mesh box, and back.
cv::Rect2f relativeTo(const cv::Rect2f& box, const cv::Rect2f& reference)
{
    // A flat mesh box cannot be divided by. The unit box returned instead makes placedIn() give
    // back the mesh box itself.
    if (reference.width <= 0 || reference.height <= 0) {
        return cv::Rect2f(0, 0, 1, 1);
    }
    // With a mesh box at (100, 100) of 80 × 100 and a face box at (90, 90) of 100 × 120, the
    // result is (-0.125, -0.1, 1.25, 1.2). If the mesh box is later at (140, 100) with 160 × 200,
    // placedIn() gives (120, 80) with 200 × 240, so the face box moves and grows with the mesh.
    return cv::Rect2f((box.x - reference.x) / reference.width,
                      (box.y - reference.y) / reference.height, box.width / reference.width,
                      box.height / reference.height);
}

cv::Rect2f placedIn(const cv::Rect2f& relative, const cv::Rect2f& reference)
{
    return cv::Rect2f(reference.x + relative.x * reference.width,
                      reference.y + relative.y * reference.height, relative.width * reference.width,
                      relative.height * reference.height);
}

// faceBox: the face rectangle in pixels; the mesh's own box when unknown.
FaceObservation observationFromMesh(const FaceMesh& mesh, const cv::Rect2f& faceBox, cv::Size size)
{
    FaceObservation face;
    face.boundingBox = normalizedRect(faceBox, size);
    face.confidence = mesh.presence;

    FaceLandmarks2D landmarks;
    std::vector<Point> all;
    all.reserve(mesh.points.size());
    for (const cv::Point3f& p : mesh.points) {
        all.push_back(normalizedPoint(p, size));
    }
    landmarks.allPoints = FaceLandmarkRegion2D(std::move(all));
    landmarks.leftEye = region(mesh, face_mesh::kLeftEye, size);
    landmarks.rightEye = region(mesh, face_mesh::kRightEye, size);
    landmarks.confidence = mesh.presence;
    face.landmarks = std::move(landmarks);

    // Roll: the eye line's angle with y upwards. Yaw: how far the line from
    // cheek to cheek turns in depth, measured in the face's upright frame.
    const cv::Point3f& rightCorner = mesh.points[face_mesh::kRightEyeOuterCorner];
    const cv::Point3f& leftCorner = mesh.points[face_mesh::kLeftEyeOuterCorner];
    // The person's left eye is on the image's right, so an upright face gives 0. Pixel y points
    // down, which makes this angle clockwise; it is negated for roll. A left corner 10 pixels
    // lower at a distance of 100 gives a roll of about -0.1.
    const double angle = std::atan2(leftCorner.y - rightCorner.y, leftCorner.x - rightCorner.x);
    face.roll = -angle;
    const cv::Point3f& rightCheek = mesh.points[face_mesh::kRightCheek];
    const cv::Point3f& leftCheek = mesh.points[face_mesh::kLeftCheek];
    // Projecting the cheek line onto the eye line takes the head's tilt out of the width, so roll
    // does not leak into yaw.
    const double across = (leftCheek.x - rightCheek.x) * std::cos(angle) +
                          (leftCheek.y - rightCheek.y) * std::sin(angle);
    // Larger z is farther away. When the face turns towards the image's right, its left cheek
    // recedes: 30 deeper over a width of 100 gives a yaw of about 0.29.
    face.yaw = std::atan2(double(leftCheek.z - rightCheek.z), across);
    return face;
}

} // namespace

std::filesystem::path SequenceRequestHandler::defaultModelDirectory()
{
    return Bundle::main().resourcesDirectory() / "models";
}

SequenceRequestHandler::SequenceRequestHandler(std::filesystem::path modelDirectory)
    : modelDirectory_(std::move(modelDirectory))
{
}

SequenceRequestHandler::~SequenceRequestHandler() = default;

// Each kind of problem has its own flag, so a fault that recurs on every frame is logged once per
// handler.
void SequenceRequestHandler::reportOnce(bool& hasReported, const char* format,
                                        const std::string& detail)
{
    if (!hasReported) {
        hasReported = true;
        log().error(format, detail.c_str());
    }
}

bool SequenceRequestHandler::ensureDetector()
{
    if (detectorState_ == LoadState::notTried) {
        const auto path = modelDirectory_ / kFaceDetectionModel;
        std::string error;
        detector_ = FaceDetector::load(path, error);
        detectorState_ = detector_ ? LoadState::loaded : LoadState::failed;
        if (detector_) {
            log().debug("loaded the face detection model %s", path.c_str());
        } else {
            log().error("cannot load the face detection model %s: %s", path.c_str(), error.c_str());
        }
    }
    return detectorState_ == LoadState::loaded;
}

bool SequenceRequestHandler::ensureLandmarker()
{
    if (landmarkerState_ == LoadState::notTried) {
        const auto path = modelDirectory_ / kFaceLandmarkModel;
        std::string error;
        landmarker_ = FaceLandmarker::load(path, error);
        landmarkerState_ = landmarker_ ? LoadState::loaded : LoadState::failed;
        if (landmarker_) {
            log().debug("loaded the face landmark model %s", path.c_str());
        } else {
            log().error("cannot load the face landmark model %s: %s", path.c_str(), error.c_str());
        }
    }
    return landmarkerState_ == LoadState::loaded;
}

bool SequenceRequestHandler::ensureSegmenter()
{
    if (segmenterState_ == LoadState::notTried) {
        const auto path = modelDirectory_ / kPersonSegmentationModel;
        std::string error;
        segmenter_ = PersonSegmenter::load(path, error);
        segmenterState_ = segmenter_ ? LoadState::loaded : LoadState::failed;
        if (segmenter_) {
            log().debug("loaded the person segmentation model %s", path.c_str());
        } else {
            log().error("cannot load the person segmentation model %s: %s", path.c_str(),
                        error.c_str());
        }
    }
    return segmenterState_ == LoadState::loaded;
}

bool SequenceRequestHandler::perform(std::span<Request* const> requests,
                                     const media::PixelBuffer& frame, Orientation orientation)
{
    const auto use = useChecker_.use();
    // A row may be longer than its pixels because of padding, but never shorter than 4 bytes per
    // pixel.
    if (frame.pixelFormat() != media::kPixelFormat32BGRA || frame.width() <= 0 ||
        frame.height() <= 0 || frame.bytesPerRow() < std::size_t(frame.width()) * 4) {
        reportOnce(hasReportedFrameFormat_, "%s", "frames must be 32-bit BGRA");
        // The empty picture takes the other overload through its failure path, which clears the
        // old results. Both overloads share the report flag, so the message is not logged twice.
        return perform(requests, cv::Mat(), orientation);
    }
    // Wraps the frame's memory without copying it. cv::Mat takes a non-const pointer, hence the
    // cast; the steps below only read the picture.
    const cv::Mat view(frame.height(), frame.width(), CV_8UC4,
                       const_cast<std::uint8_t*>(frame.baseAddress()), frame.bytesPerRow());
    return perform(requests, view, orientation);
}

bool SequenceRequestHandler::perform(std::initializer_list<Request*> requests,
                                     const media::PixelBuffer& frame, Orientation orientation)
{
    return perform(std::span<Request* const>(requests.begin(), requests.size()), frame,
                   orientation);
}

bool SequenceRequestHandler::perform(std::initializer_list<Request*> requests, const cv::Mat& frame,
                                     Orientation orientation)
{
    return perform(std::span<Request* const>(requests.begin(), requests.size()), frame,
                   orientation);
}

bool SequenceRequestHandler::perform(std::span<Request* const> requests, const cv::Mat& frame,
                                     Orientation orientation)
{
    const auto use = useChecker_.use();
    // Counted even when the frame is then rejected, so a bad frame in between stops
    // performFaceRectangles() from reusing older boxes.
    ++performCount_;
    // Clearing first means a request whose step fails reads as empty instead of showing the last
    // frame's faces.
    for (Request* request : requests) {
        if (request == nullptr) {
            continue;
        }
        switch (request->kind()) {
        case Request::Kind::faceRectangles:
            static_cast<FaceRectanglesRequest*>(request)->results_.clear();
            break;
        case Request::Kind::faceLandmarks:
            static_cast<FaceLandmarksRequest*>(request)->results_.clear();
            break;
        case Request::Kind::personSegmentation:
            // Cleared when performed: the previous mask buffer may be reused.
            break;
        }
    }
    if (frame.empty() || frame.type() != CV_8UC4) {
        reportOnce(hasReportedFrameFormat_, "%s", "frames must be 32-bit BGRA");
        // performSegmentation() is not reached on this path, so the old masks are dropped here.
        for (Request* request : requests) {
            if (request != nullptr && request->kind() == Request::Kind::personSegmentation) {
                static_cast<PersonSegmentationRequest*>(request)->results_.clear();
            }
        }
        return false;
    }

    // Points at the frame itself when no turn is needed, otherwise at orientedFrame_, a member
    // whose memory OpenCV reuses while the size stays the same. It must not change until both the
    // face and the segmentation work are done.
    const cv::Mat* image = &frame;
    switch (orientation) {
    case Orientation::up:
        break;
    case Orientation::upMirrored:
        cv::flip(frame, orientedFrame_, 1);
        image = &orientedFrame_;
        break;
    case Orientation::down:
        cv::rotate(frame, orientedFrame_, cv::ROTATE_180);
        image = &orientedFrame_;
        break;
    case Orientation::downMirrored:
        cv::flip(frame, orientedFrame_, 0);
        image = &orientedFrame_;
        break;
    case Orientation::leftMirrored:
        cv::transpose(frame, orientedFrame_);
        image = &orientedFrame_;
        break;
    case Orientation::right:
        cv::rotate(frame, orientedFrame_, cv::ROTATE_90_CLOCKWISE);
        image = &orientedFrame_;
        break;
    case Orientation::rightMirrored:
        // Transposing and then flipping both axes mirrors along the other diagonal: in a frame of
        // W × H, the pixel at row r, column c ends at row W-1-c, column H-1-r.
        cv::transpose(frame, orientedFrame_);
        cv::flip(orientedFrame_, orientedFrame_, -1);
        image = &orientedFrame_;
        break;
    case Orientation::left:
        cv::rotate(frame, orientedFrame_, cv::ROTATE_90_COUNTERCLOCKWISE);
        image = &orientedFrame_;
        break;
    }

    // Faces and the person mask need nothing of each other: with both asked
    // for, the segmentation runs on its own queue while this thread finds
    // the faces, and the two small networks share the cores between them.
    std::vector<Request*> faceRequests;
    std::vector<PersonSegmentationRequest*> segmentationRequests;
    for (Request* request : requests) {
        if (request == nullptr) {
            continue;
        }
        if (request->kind() == Request::Kind::personSegmentation) {
            segmentationRequests.push_back(static_cast<PersonSegmentationRequest*>(request));
        } else {
            faceRequests.push_back(request);
        }
    }
    // Combining with &= does not stop early, so a failed request does not keep later ones from
    // being tried.
    auto segment = [this, &segmentationRequests, image] {
        bool isSegmented = true;
        for (PersonSegmentationRequest* request : segmentationRequests) {
            isSegmented &= performSegmentation(*request, *image);
        }
        return isSegmented;
    };
    // The latch exists only when work has gone to the queue; its presence later tells whether to
    // wait or to segment on this thread.
    std::optional<std::latch> segmented;
    bool isSegmented = true;
    if (!segmentationRequests.empty() && !faceRequests.empty()) {
        // The queue is made on first need and kept for later frames, so handlers that never
        // combine both kinds do not create it.
        if (!segmentationQueue_) {
            segmentationQueue_ = std::make_unique<dispatch::SerialQueue>(
                "io.orvello.vision.segmentation", dispatch::QualityOfService::UserInteractive);
        }
        segmented.emplace(1);
        // The task refers to local variables of this call, so perform() must not return before the
        // latch is released. The count comes down after isSegmented is written, which makes the
        // value visible to the waiting thread.
        segmentationQueue_->async([&segment, &segmented, &isSegmented] {
            isSegmented = segment();
            segmented->count_down();
        });
    }

    // Cached detections belong to one picture, so they are discarded before the face requests and
    // again after them.
    hasDetections_ = false;
    bool isComplete = true;
    for (Request* request : faceRequests) {
        if (request->kind() == Request::Kind::faceRectangles) {
            isComplete &= performFaceRectangles(*static_cast<FaceRectanglesRequest*>(request),
                                                *image, orientation);
        } else {
            isComplete &=
                performFaceLandmarks(*static_cast<FaceLandmarksRequest*>(request), *image);
        }
    }
    hasDetections_ = false;
    detections_.clear();

    // Without a latch, either there is no face request or there is nothing to segment; in the
    // latter case segment() loops over nothing and returns true.
    if (segmented) {
        segmented->wait();
    } else {
        isSegmented = segment();
    }
    return isComplete && isSegmented;
}

// Runs the detector at most once per picture, so rectangles and landmarks requests in one call can
// share its result. ensureDetector() must have returned true before. The reference holds until
// perform() clears the list.
const std::vector<FaceDetection>& SequenceRequestHandler::detections(const cv::Mat& image)
{
    if (!hasDetections_) {
        detections_ = detector_->detect(image);
        hasDetections_ = true;
    }
    return detections_;
}

bool SequenceRequestHandler::performFaceRectangles(FaceRectanglesRequest& request,
                                                   const cv::Mat& image, Orientation orientation)
{
    if (!ensureDetector()) {
        // Forgetting the boxes keeps a later call from reusing them across a failure.
        recentRectangles_.reset();
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    const RecentRectangles* recent = recentRectangles_ ? &*recentRectangles_ : nullptr;
    // Reuse needs the previous perform() to have handled rectangles too, with the same picture
    // size and orientation and no long pause. With an interval of 3, the detector runs on one
    // frame, the next two reuse its boxes (0 + 1 and 1 + 1 are below 3), and the fourth runs it
    // again. An interval of 1 detects on every frame.
    const bool isReusable = recent && recent->performCount + 1 == performCount_ &&
                            recent->framesSinceDetection + 1 < faceDetectionInterval_ &&
                            recent->frameSize == image.size() &&
                            recent->orientation == orientation &&
                            now - recent->performedAt <= longestReuseGap_;
    if (isReusable) {
        ++recentRectangles_->framesSinceDetection;
    } else {
        recentRectangles_ =
            RecentRectangles{detections(image), 0, image.size(), orientation, now, performCount_};
    }
    // Updated on reuse as well, so the time limit applies to the gap between two calls; the age of
    // the boxes is limited by the frame count.
    recentRectangles_->performedAt = now;
    recentRectangles_->performCount = performCount_;
    for (const FaceDetection& detection : recentRectangles_->detections) {
        FaceObservation face;
        face.boundingBox = normalizedRect(detection.box, image.size());
        face.confidence = detection.score;
        // Drops boxes that clipping to the image has left without any area.
        if (!face.boundingBox.isEmpty()) {
            request.results_.push_back(face);
        }
    }
    return true;
}

bool SequenceRequestHandler::performFaceLandmarks(FaceLandmarksRequest& request,
                                                  const cv::Mat& image)
{
    // Both are tried so that each missing file is named.
    const bool hasDetector = ensureDetector();
    const bool hasLandmarker = ensureLandmarker();
    if (!hasDetector || !hasLandmarker) {
        trackedRegions_.clear();
        return false;
    }
    // Regions are kept in pixels of the upright picture, so they mean nothing once its size
    // changes.
    if (image.size() != trackedFrameSize_) {
        trackedRegions_.clear();
        trackedFaceBoxes_.clear();
        trackedFrameSize_ = image.size();
    }
    // The failure path above clears only the regions. This brings both lists back to the same
    // length, as they are read by one index below.
    trackedFaceBoxes_.resize(trackedRegions_.size());

    // Each mesh with its face box relative to the mesh box.
    std::vector<FaceMesh> meshes;
    std::vector<std::optional<cv::Rect2f>> faceBoxes;
    // A mesh counts as the same face when its box overlaps the given bounds by more than 0.3.
    auto isKnown = [&](const cv::Rect2f& bounds) {
        return std::any_of(meshes.begin(), meshes.end(), [&](const FaceMesh& mesh) {
            return overlap(meshBounds(mesh), bounds) > 0.3f;
        });
    };
    // Looks for a mesh in the region and keeps it unless it lands on a face already found, as when
    // two regions drift onto one person. A new face gets its box from the detection, a followed
    // one carries its relative box over. At the face limit it returns before running the model.
    // Both lists grow together, so their indices stay paired.
    auto follow = [&](const FaceRegion& region, const std::optional<cv::Rect2f>& faceBox,
                      const FaceDetection* detection) -> void {
        if (meshes.size() >= kMaxLandmarkFaces) {
            return;
        }
        if (auto mesh = landmarker_->locate(image, region); mesh && !isKnown(meshBounds(*mesh))) {
            faceBoxes.push_back(
                detection ? std::optional(relativeTo(detection->box, meshBounds(*mesh))) : faceBox);
            meshes.push_back(*mesh);
        }
    };

    // First follow the faces of the last frame, then look for new faces when
    // it is time to, or when a followed face was lost.
    const bool isDetectionDue =
        trackedRegions_.empty() || framesSinceDetection_ >= kRedetectionInterval;
    for (std::size_t index = 0; index < trackedRegions_.size(); ++index) {
        follow(trackedRegions_[index], trackedFaceBoxes_[index], nullptr);
    }
    // Fewer meshes than tracked regions means a face was lost or merged with another, which brings
    // the detection forward.
    if (isDetectionDue || meshes.size() < trackedRegions_.size()) {
        framesSinceDetection_ = 0;
        const std::vector<FaceDetection>& found = detections(image);
        // A followed face takes the box of the detection that overlaps it
        // most, so its face box is the detector's again.
        for (std::size_t index = 0; index < meshes.size(); ++index) {
            const cv::Rect2f bounds = meshBounds(meshes[index]);
            const FaceDetection* best = nullptr;
            // Starting at the limit rules out weak matches. If no detection exceeds it, the face
            // keeps the relative box it had.
            float bestOverlap = 0.3f;
            for (const FaceDetection& detection : found) {
                if (const float shared = overlap(bounds, detection.box); shared > bestOverlap) {
                    bestOverlap = shared;
                    best = &detection;
                }
            }
            if (best) {
                faceBoxes[index] = relativeTo(best->box, bounds);
            }
        }
        for (const FaceDetection& detection : found) {
            const FaceRegion region = FaceLandmarker::regionFromDetection(detection);
            // Both boxes are tested because the region is larger than the detection. A mesh box of
            // 100 × 100 centred in a detection of 130 × 130 overlaps it by 0.59, but overlaps the
            // 195-pixel region by only 0.26. Known faces are skipped without running the landmark
            // model again.
            if (!isKnown(regionBounds(region)) && !isKnown(detection.box)) {
                follow(region, std::nullopt, &detection);
            }
        }
    } else {
        ++framesSinceDetection_;
    }

    // The next frame follows exactly the faces found in this one, so lost faces drop out here.
    trackedRegions_.clear();
    trackedFaceBoxes_.clear();
    for (std::size_t index = 0; index < meshes.size(); ++index) {
        const FaceMesh& mesh = meshes[index];
        // The region is stored before the visibility check below, so a face whose box has left the
        // image is still followed.
        trackedRegions_.push_back(FaceLandmarker::regionFromMesh(mesh));
        trackedFaceBoxes_.push_back(faceBoxes[index]);
        const cv::Rect2f bounds = meshBounds(mesh);
        // The relative box is placed on this frame's mesh, which keeps the rectangle in step with
        // the face between detector runs. Without one, the mesh's own box is used.
        FaceObservation face = observationFromMesh(
            mesh, faceBoxes[index] ? placedIn(*faceBoxes[index], bounds) : bounds, image.size());
        if (!face.boundingBox.isEmpty()) {
            request.results_.push_back(std::move(face));
        }
    }
    return true;
}

bool SequenceRequestHandler::performSegmentation(PersonSegmentationRequest& request,
                                                 const cv::Mat& image)
{
    // Moving the results out, rather than copying them, leaves this function as the only holder of
    // the old buffer on the request's side; a copy would raise the use count and prevent reuse.
    // The failure paths below then leave the request empty.
    std::vector<PixelBufferObservation> previous = std::move(request.results_);
    request.results_.clear();
    if (request.outputPixelFormat_ != media::kPixelFormatOneComponent8) {
        reportOnce(hasReportedMaskFormat_, "%s",
                   "person segmentation masks are one-component 8-bit only");
        return false;
    }
    if (!ensureSegmenter()) {
        return false;
    }
    const int width = segmenter_->maskWidth(), height = segmenter_->maskHeight();
    // Reuse the last mask's buffer when the caller has let go of it.
    media::PixelBufferRef buffer;
    // A use count of 1 means no caller still holds the last mask, so overwriting it changes no
    // one's picture. The size is compared as well, since the buffer must fit the model's output
    // exactly.
    if (!previous.empty() && previous.front().pixelBuffer &&
        previous.front().pixelBuffer.use_count() == 1 &&
        previous.front().pixelBuffer->width() == width &&
        previous.front().pixelBuffer->height() == height &&
        previous.front().pixelBuffer->isWritable()) {
        buffer = std::move(previous.front().pixelBuffer);
    } else {
        buffer = media::PixelBuffer::create(width, height, media::kPixelFormatOneComponent8);
    }
    if (!buffer) {
        reportOnce(hasReportedMaskBuffer_, "%s", "cannot allocate a mask buffer");
        return false;
    }
    // The matrix is a view of the buffer with its own row length, so the segmenter writes straight
    // into the result without a further copy.
    cv::Mat mask(height, width, CV_8UC1, buffer->baseAddress(), buffer->bytesPerRow());
    if (!segmenter_->segment(image, mask)) {
        return false;
    }
    // The buffer is published only once the mask is complete, so a failed run leaves no
    // half-written result.
    request.results_.push_back(PixelBufferObservation{std::move(buffer)});
    return true;
}

} // namespace orvello::vision

#pragma once

#include "foundation/ThreadChecks.h"
#include "vision/FaceDetector.h"
#include "vision/NeuralNetwork.h"

#include <array>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvello::vision {

// The square region of an image the face mesh model looks at, in pixels
// (top-left origin): centre, side length, and the angle of the face's eye
// line (radians, clockwise on screen since y points down). The crop is
// turned by that angle so the face stands upright in it.
struct FaceRegion {
    cv::Point2f center;
    float size = 0;
    float angle = 0;
};

// The 468 face mesh points of one face, in pixels of the analysed image
// (top-left origin); z is depth in the same units, smaller is nearer.
struct FaceMesh {
    static constexpr int kPointCount = 468;
    std::array<cv::Point3f, kPointCount> points;
    float presence = 0;
    FaceRegion region; // the region the mesh was computed from
};

// The face mesh model on a 192 × 192 crop around a face.
//
// Thread-bound (owns a network).
class FaceLandmarker {
public:
    static constexpr float kMinPresence = 0.5f;

    static std::unique_ptr<FaceLandmarker> load(const std::filesystem::path& path,
                                                std::string& error);

    // The mesh in the region, or nothing if the model fails or sees no face
    // there (presence below kMinPresence).
    std::optional<FaceMesh> locate(const cv::Mat& bgra, const FaceRegion& region);

    // The region for a detected face: centred on its box, 1.5 times its
    // longer side, turned by the line from the right to the left eye.
    static FaceRegion regionFromDetection(const FaceDetection& detection);
    // The region to track a face into the next frame: around the mesh's
    // extent in the face's own upright frame, 1.5 times its longer side.
    static FaceRegion regionFromMesh(const FaceMesh& mesh);

private:
    explicit FaceLandmarker(std::unique_ptr<NeuralNetwork> network);

    std::unique_ptr<NeuralNetwork> network_;
    cv::Mat crop_;
    std::vector<cv::Mat> outputs_;
    [[no_unique_address]] ExclusiveUseChecker useChecker_;
};

// Indices into the face mesh.
namespace face_mesh {
// The outer eye corners: the person's right (image left) and left.
inline constexpr int kRightEyeOuterCorner = 33;
inline constexpr int kLeftEyeOuterCorner = 263;
// The outermost contour points at the cheeks, right and left.
inline constexpr int kRightCheek = 234;
inline constexpr int kLeftCheek = 454;
// Eye outlines along the lid margins, starting at the outer corner.
inline constexpr std::array<int, 16> kRightEye = {33,  7,   163, 144, 145, 153, 154, 155,
                                                  133, 173, 157, 158, 159, 160, 161, 246};
inline constexpr std::array<int, 16> kLeftEye = {263, 249, 390, 373, 374, 380, 381, 382,
                                                 362, 398, 384, 385, 386, 387, 388, 466};
} // namespace face_mesh

} // namespace orvello::vision

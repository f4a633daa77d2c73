/*
 * Fits a face mesh to one face by cutting a rotated square out of the image, running a network on
 * it and mapping the points back. The square comes from regionFromDetection() for a newly detected
 * face or from regionFromMesh() for one already located, so a caller can follow a face without
 * detecting it again. locate() does the rest and returns nothing when the input is unusable, the
 * network fails or the presence score is too low.
 */
#include "vision/FaceLandmarker.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace orvello::vision {

namespace {

constexpr int kInputSize = 192;
// Margin around the face: a box 100 pixels on its longer side gives a region of 150.
constexpr float kRegionScale = 1.5f;

float sigmoid(float x)
{
    return 1.0f / (1.0f + std::exp(-std::clamp(x, -100.0f, 100.0f)));
}

} // namespace

std::unique_ptr<FaceLandmarker> FaceLandmarker::load(const std::filesystem::path& path,
                                                     std::string& error)
{
    auto network = NeuralNetwork::load(path, error);
    if (!network) {
        return nullptr;
    }
    const auto& shapes = network->outputShapes();
    // locate() reads three floats per point and one presence value through bare pointers, so the
    // output sizes and their order must match here.
    if (network->inputWidth() != kInputSize || network->inputHeight() != kInputSize ||
        network->inputChannels() != 3 || shapes.size() != 2 ||
        elementCount(shapes[0]) != FaceMesh::kPointCount * 3 || elementCount(shapes[1]) != 1) {
        error = "not a face mesh model (unexpected input or outputs)";
        return nullptr;
    }
    return std::unique_ptr<FaceLandmarker>(new FaceLandmarker(std::move(network)));
}

FaceLandmarker::FaceLandmarker(std::unique_ptr<NeuralNetwork> network)
    : network_(std::move(network))
{
}

FaceRegion FaceLandmarker::regionFromDetection(const FaceDetection& detection)
{
    const cv::Point2f rightEye = detection.keypoints[0], leftEye = detection.keypoints[1];
    FaceRegion region;
    region.center = cv::Point2f(detection.box.x + detection.box.width / 2,
                                detection.box.y + detection.box.height / 2);
    region.size = std::max(detection.box.width, detection.box.height) * kRegionScale;
    // The angle of the line from the person's right eye to the left one, which is about 0 for an
    // upright face because the right eye appears on the left of the image.
    region.angle = std::atan2(leftEye.y - rightEye.y, leftEye.x - rightEye.x);
    return region;
}

FaceRegion FaceLandmarker::regionFromMesh(const FaceMesh& mesh)
{
    const cv::Point3f& right = mesh.points[face_mesh::kRightEyeOuterCorner];
    const cv::Point3f& left = mesh.points[face_mesh::kLeftEyeOuterCorner];
    const float angle = std::atan2(left.y - right.y, left.x - right.x);
    const float c = std::cos(angle), s = std::sin(angle);
    // Extent in the face's upright frame (axes along and across the eye line).
    float minU = 1e30f, maxU = -1e30f, minV = 1e30f, maxV = -1e30f;
    for (const cv::Point3f& p : mesh.points) {
        // Rotating the points by -angle before measuring keeps a tilted head from enlarging the
        // region, as a box along the image axes would.
        const float u = p.x * c + p.y * s;
        const float v = -p.x * s + p.y * c;
        minU = std::min(minU, u);
        maxU = std::max(maxU, u);
        minV = std::min(minV, v);
        maxV = std::max(maxV, v);
    }
    const float u = (minU + maxU) / 2, v = (minV + maxV) / 2;
    FaceRegion region;
    // The middle was found in the rotated frame and is turned back into image coordinates here.
    region.center = cv::Point2f(u * c - v * s, u * s + v * c);
    region.size = std::max(maxU - minU, maxV - minV) * kRegionScale;
    region.angle = angle;
    return region;
}

std::optional<FaceMesh> FaceLandmarker::locate(const cv::Mat& bgra, const FaceRegion& region)
{
    const auto use = useChecker_.use();
    // The negated test also turns away a NaN size, and a size of zero never reaches the division
    // below.
    if (bgra.empty() || bgra.type() != CV_8UC4 || !(region.size > 1) ||
        !std::isfinite(region.angle) || !std::isfinite(region.center.x) ||
        !std::isfinite(region.center.y)) {
        return std::nullopt;
    }
    // Image to crop: rotate by -angle around the centre and scale the region
    // onto the model input.
    const double k = kInputSize / double(region.size);
    const double c = std::cos(region.angle), s = std::sin(region.angle);
    const double half = kInputSize / 2.0;
    cv::Matx23d toCrop(k * c, k * s, 0, -k * s, k * c, 0);
    // The shift puts the region's centre at the crop's centre, (96, 96). With size 384, angle 0
    // and centre x = 500, k is 0.5 and the shift is 96 - 250 = -154, so 500 maps to 96.
    toCrop(0, 2) = half - (toCrop(0, 0) * region.center.x + toCrop(0, 1) * region.center.y);
    toCrop(1, 2) = half - (toCrop(1, 0) * region.center.x + toCrop(1, 1) * region.center.y);
    crop_.create(kInputSize, kInputSize, CV_8UC4);
    // Parts of the region outside the image are filled with black, so a face at the edge can still
    // be processed.
    cv::warpAffine(bgra, crop_, toCrop, crop_.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    fillInputPlanes(*network_, crop_, true, 1.0f / 255.0f, 0.0f);
    if (!network_->run(outputs_)) {
        return std::nullopt;
    }
    FaceMesh mesh;
    mesh.presence = sigmoid(outputs_[1].ptr<float>()[0]);
    // Negated so that a NaN presence is rejected too.
    if (!(mesh.presence >= kMinPresence)) {
        return std::nullopt;
    }
    // Crop to image: the inverse of the rotation and scale above.
    const float* raw = outputs_[0].ptr<float>();
    const double inverse = 1.0 / k;
    for (int i = 0; i < FaceMesh::kPointCount; ++i) {
        // Points arrive in crop pixels and are taken relative to its centre. In the example above,
        // x = 144 and y = 96 lie 48 right of the centre, which becomes 96 image pixels, or x =
        // 596. Depth has no centre to subtract and is only scaled, which keeps it in proportion to
        // x and y.
        const double x = raw[3 * i] - half, y = raw[3 * i + 1] - half, z = raw[3 * i + 2];
        mesh.points[std::size_t(i)] =
            cv::Point3f(float(region.center.x + inverse * (x * c - y * s)),
                        float(region.center.y + inverse * (x * s + y * c)), float(inverse * z));
    }
    mesh.region = region;
    return mesh;
}

} // namespace orvello::vision
